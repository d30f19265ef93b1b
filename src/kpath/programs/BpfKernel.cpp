#include "kpath/programs/BpfKernel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "kpath.skel.h"
#include "kpath_destroy.skel.h"

namespace vq::kpath {
namespace {

constexpr unsigned long kCgroup2Magic = 0x63677270;

static_assert(sizeof(kp_endpoint) == sizeof(kp::Endpoint));
static_assert(sizeof(kp_count) == sizeof(kp::Count));

// libbpf's messages while loading: the verifier's last words make the error.
std::string* g_log = nullptr;

int CollectLog(enum libbpf_print_level level, const char* format, va_list args) {
    if (!g_log || level == LIBBPF_DEBUG)
        return 0;
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string line(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(line.data(), line.size(), format, args);
        line.resize(static_cast<size_t>(n));
        g_log->append(line);
    }
    if (g_log->size() > 65536)
        g_log->erase(0, g_log->size() - 65536);
    return 0;
}

class LogCapture {
public:
    LogCapture() {
        g_log = &text_;
        previous_ = libbpf_set_print(CollectLog);
    }
    ~LogCapture() {
        libbpf_set_print(previous_);
        g_log = nullptr;
    }
    // What libbpf said last, on one line: the verifier's last words where it refused a
    // program.
    std::string Tail() const {
        std::string t = text_;
        size_t end = t.find("-- END PROG LOAD LOG --");
        if (end != std::string::npos)
            t = t.substr(0, end);
        while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
            t.pop_back();
        t = t.substr(t.size() > 600 ? t.size() - 600 : 0);
        for (char& c : t)
            if (c == '\n')
                c = ' ';
        return t;
    }

private:
    std::string text_;
    libbpf_print_fn_t previous_ = nullptr;
};

std::string Reason(const std::string& what, int err) {
    return what + ": " + std::strerror(err < 0 ? -err : err);
}

// The kernel numbers devices major << 20 | minor; stat() as glibc encodes them.
uint64_t UserDevice(uint64_t kernel) {
    return makedev(static_cast<unsigned>(kernel >> 20), static_cast<unsigned>(kernel & 0xfffff));
}
uint64_t KernelDevice(uint64_t user) {
    return (static_cast<uint64_t>(major(user)) << 20) | minor(user);
}

kp::Endpoint ToEndpoint(const kp_endpoint& e) {
    kp::Endpoint out;
    std::memcpy(&out, &e, sizeof out);
    return out;
}

// An iterator's whole output.
bool ReadIterator(bpf_link* link, std::string& out) {
    out.clear();
    int fd = bpf_iter_create(bpf_link__fd(link));
    if (fd < 0)
        return false;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    bool ok = n == 0;
    close(fd);
    return ok;
}

// Pids (as this process sees them) of the processes in the cgroup at `path` and below.
void CgroupProcesses(const std::string& path, std::set<int32_t>& pids, int depth = 0) {
    if (depth > 64)
        return;
    std::ifstream procs(path + "/cgroup.procs");
    int32_t pid;
    while (procs >> pid)
        pids.insert(pid);
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0)
            CgroupProcesses(path + "/" + entry->d_name, pids, depth + 1);
    }
    closedir(dir);
}

} // namespace

bool BpfKernel::NetKey::operator<(const NetKey& o) const {
    return std::memcmp(&Key, &o.Key, sizeof Key) < 0;
}

std::unique_ptr<BpfKernel> BpfKernel::Load(const std::string& cgroupPath, std::string& error,
                                           bool destroyRefused, Policing policing) {
    if (policing.DepthMs == 0 || policing.DepthMs > 1000 || policing.StartMs > policing.DepthMs) {
        error = "the policer's depth must be 1 to 1000 ms and its start at most its depth";
        return nullptr;
    }
    std::unique_ptr<BpfKernel> k(new BpfKernel);
    if (!k->Attach(cgroupPath, destroyRefused, policing, error))
        return nullptr;
    return k;
}

bool BpfKernel::Attach(const std::string& cgroupPath, bool destroyRefused, const Policing& policing,
                       std::string& error) {
    LogCapture log;
    cgroupFd_ = open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroupFd_ < 0) {
        error = Reason("cannot open the cgroup " + cgroupPath, errno);
        return false;
    }
    struct statfs fs {};
    if (fstatfs(cgroupFd_, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kCgroup2Magic) {
        error = cgroupPath + " is not a folder of the cgroup v2 hierarchy";
        return false;
    }
    struct stat ns {};
    if (stat("/proc/self/ns/pid", &ns) != 0) {
        error = Reason("cannot read this process's pid namespace", errno);
        return false;
    }

    skel_ = kpath__open();
    if (!skel_) {
        error = Reason("cannot open the BPF programs", errno);
        return false;
    }
    skel_->rodata->pidns_inum = static_cast<__u32>(ns.st_ino);
    skel_->rodata->police_depth_ms = policing.DepthMs;
    skel_->rodata->police_start_ms = policing.StartMs;
    int err = kpath__load(skel_);
    if (err) {
        error = Reason("the kernel refused the BPF programs", err);
        std::string tail = log.Tail();
        if (!tail.empty())
            error += " (" + tail + ")";
        return false;
    }
    __u32 zero = 0;
    if (bpf_map_update_elem(bpf_map__fd(skel_->maps.cgroup), &zero, &cgroupFd_, BPF_ANY)) {
        error = Reason("cannot name the cgroup to the programs", errno);
        return false;
    }

    // Identity first: from here on every exec and fork is recorded, then the processes
    // that were there before are seeded, and only then do the hooks decide.
    for (bpf_program* p : {skel_->progs.kp_exec, skel_->progs.kp_fork, skel_->progs.kp_exit}) {
        bpf_link* link = bpf_program__attach(p);
        if (!link) {
            error = Reason(std::string("cannot attach ") + bpf_program__name(p), errno);
            return false;
        }
        links_.push_back(link);
    }
    if (!Seed(cgroupPath, error))
        return false;

    for (bpf_program* p :
         {skel_->progs.kp_sock_create, skel_->progs.kp_sock_release, skel_->progs.kp_connect4,
          skel_->progs.kp_connect6, skel_->progs.kp_bind4, skel_->progs.kp_bind6,
          skel_->progs.kp_sockops, skel_->progs.kp_egress, skel_->progs.kp_ingress}) {
        bpf_link* link = bpf_program__attach_cgroup(p, cgroupFd_);
        if (!link) {
            error = Reason(
                std::string("cannot attach ") + bpf_program__name(p) + " to " + cgroupPath, errno);
            return false;
        }
        links_.push_back(link);
    }

    countsLink_ = bpf_program__attach_iter(skel_->progs.kp_counts, nullptr);
    if (!countsLink_) {
        error = Reason("cannot attach the counts iterator", errno);
        return false;
    }
    if (destroyRefused)
        LoadDestroyer();

    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.events), OnEvent, this, nullptr);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!ring_ || wakeFd_ < 0) {
        error = Reason("cannot read the programs' events", errno);
        return false;
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = ~0ull;
    if (epoll_ctl(ring_buffer__epoll_fd(ring_), EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
        error = Reason("cannot watch the programs' events", errno);
        return false;
    }
    if (!seeded_.empty()) {
        uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) != sizeof one) {
            error = Reason("cannot signal the seeded processes", errno);
            return false;
        }
    }
    return true;
}

bool BpfKernel::Seed(const std::string& cgroupPath, std::string& error) {
    bpf_link* link = bpf_program__attach_iter(skel_->progs.kp_seed, nullptr);
    if (!link) {
        error = Reason("cannot attach the process iterator", errno);
        return false;
    }
    std::string out;
    bool ok = ReadIterator(link, out);
    bpf_link__destroy(link);
    if (!ok) {
        error = Reason("cannot list the processes", errno);
        return false;
    }
    std::set<int32_t> inCgroup;
    CgroupProcesses(cgroupPath, inCgroup);
    int procsFd = bpf_map__fd(skel_->maps.procs);
    for (size_t at = 0; at + sizeof(kp_seed) <= out.size(); at += sizeof(kp_seed)) {
        kp_seed s;
        std::memcpy(&s, out.data() + at, sizeof s);
        if (s.pid <= 0 || !inCgroup.count(s.pid))
            continue;
        kp_proc p{};
        if (bpf_map_lookup_elem(procsFd, &s.tgid, &p) != 0)
            continue;
        p.watched = 1;
        bpf_map_update_elem(procsFd, &s.tgid, &p, BPF_EXIST);
        seeded_.push_back(ExecEvent{p.pid, p.uid, FileId{UserDevice(p.dev), p.ino}, {}});
    }
    return true;
}

void BpfKernel::LoadDestroyer() {
    // Optional: a kernel without bpf_sock_destroy refuses this object, and refused held
    // connections then end at their next retransmit instead.
    LogCapture quiet;
    destroyer_ = kpath_destroy__open();
    if (!destroyer_)
        return;
    if (bpf_map__reuse_fd(destroyer_->maps.socks, bpf_map__fd(skel_->maps.socks)) ||
        bpf_map__reuse_fd(destroyer_->maps.holds, bpf_map__fd(skel_->maps.holds)) ||
        kpath_destroy__load(destroyer_)) {
        kpath_destroy__destroy(destroyer_);
        destroyer_ = nullptr;
        return;
    }
    destroyLink_ = bpf_program__attach_iter(destroyer_->progs.kp_destroy, nullptr);
}

BpfKernel::~BpfKernel() {
    if (ring_)
        ring_buffer__free(ring_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
    for (auto it = links_.rbegin(); it != links_.rend(); ++it)
        bpf_link__destroy(*it);
    if (countsLink_)
        bpf_link__destroy(countsLink_);
    if (destroyLink_)
        bpf_link__destroy(destroyLink_);
    if (destroyer_)
        kpath_destroy__destroy(destroyer_);
    if (skel_)
        kpath__destroy(skel_);
    if (cgroupFd_ >= 0)
        close(cgroupFd_);
}

bool BpfKernel::Serve(uint32_t uid, uint32_t owner) {
    return bpf_map_update_elem(bpf_map__fd(skel_->maps.users), &uid, &owner, BPF_ANY) == 0;
}

bool BpfKernel::Unserve(uint32_t uid) {
    int rc = bpf_map_delete_elem(bpf_map__fd(skel_->maps.users), &uid);
    return rc == 0 || errno == ENOENT;
}

bool BpfKernel::SetPermissions(uint32_t owner, FileId program, const Permissions& p) {
    kp_perm_key key{};
    key.owner = owner;
    key.dev = KernelDevice(program.Device);
    key.ino = program.Inode;
    kp_perm value{};
    value.allowed = p.Allowed ? 1 : 0;
    value.zones = p.Zones;
    value.incoming = p.Incoming ? 1 : 0;
    value.group = p.Group;
    if (bpf_map_update_elem(bpf_map__fd(skel_->maps.perms), &key, &value, BPF_ANY) != 0)
        return false;
    // A socket that holds no rates of its own looks again for its application's.
    RatesChanged();
    return true;
}

bool BpfKernel::Forget(uint32_t owner, FileId program) {
    kp_perm_key key{};
    key.owner = owner;
    key.dev = KernelDevice(program.Device);
    key.ino = program.Inode;
    int rc = bpf_map_delete_elem(bpf_map__fd(skel_->maps.perms), &key);
    return rc == 0 || errno == ENOENT;
}

bool BpfKernel::SetNetworks(uint32_t owner, const std::vector<ZoneNetwork>& networks) {
    std::map<NetKey, kp_net> wanted;
    for (const ZoneNetwork& n : networks) {
        NetKey k{};
        k.Key.owner = owner;
        unsigned bits;
        if (n.Address.Family == 4 && n.PrefixLength <= 32) {
            k.Key.addr[10] = 0xff;
            k.Key.addr[11] = 0xff;
            std::memcpy(k.Key.addr + 12, n.Address.Address, 4);
            bits = 96u + n.PrefixLength;
        } else if (n.Address.Family == 6 && n.PrefixLength <= 128) {
            std::memcpy(k.Key.addr, n.Address.Address, 16);
            bits = n.PrefixLength;
        } else {
            return false;
        }
        if (n.Zone > kp::ZoneInternet)
            return false;
        for (unsigned b = bits; b < 128; b++) // the bits past the prefix are not the network's
            k.Key.addr[b / 8] &= static_cast<uint8_t>(~(0x80u >> (b % 8)));
        k.Key.prefixlen = 32 + bits;
        kp_net v{};
        v.zone = n.Zone;
        v.excluded = n.Excluded ? 1 : 0;
        wanted[k] = v;
    }
    int fd = bpf_map__fd(skel_->maps.nets);
    std::vector<NetKey> written;
    bool ok = true;
    for (const auto& [k, v] : wanted) {
        if (bpf_map_update_elem(fd, &k.Key, &v, BPF_ANY) == 0)
            written.push_back(k);
        else
            ok = false;
    }
    // The new list is in place before the old one goes: no moment without networks.
    for (const NetKey& old : networks_[owner])
        if (!wanted.count(old))
            bpf_map_delete_elem(fd, &old.Key);
    networks_[owner] = written;
    if (written.empty())
        networks_.erase(owner);
    return ok;
}

bool BpfKernel::Release(uint64_t askId, bool allow) {
    int fd = bpf_map__fd(skel_->maps.holds);
    __u8 state;
    if (bpf_map_lookup_elem(fd, &askId, &state) != 0 || state != KP_HOLD_PENDING)
        return false;
    state = allow ? KP_HOLD_ALLOW : KP_HOLD_REFUSE;
    if (bpf_map_update_elem(fd, &askId, &state, BPF_EXIST) != 0)
        return false;
    if (!allow && destroyLink_) {
        std::string ignored;
        ReadIterator(destroyLink_, ignored);
    }
    return true;
}

bool BpfKernel::Skip(uint64_t cookie) {
    __s32 pid;
    if (bpf_map_lookup_elem(bpf_map__fd(skel_->maps.cookies), &cookie, &pid) != 0)
        return false;
    __u8 one = 1;
    if (bpf_map_update_elem(bpf_map__fd(skel_->maps.skipped), &cookie, &one, BPF_ANY) != 0)
        return false;
    // A held socket that the module manages goes ahead: the module asks for it.
    __u8 allow = KP_HOLD_ALLOW;
    bpf_map_update_elem(bpf_map__fd(skel_->maps.holds), &cookie, &allow, BPF_EXIST);
    return true;
}

int32_t BpfKernel::OwnerOf(uint64_t cookie) {
    __s32 pid = 0;
    if (bpf_map_lookup_elem(bpf_map__fd(skel_->maps.cookies), &cookie, &pid) != 0)
        return 0;
    return pid;
}

void BpfKernel::RatesChanged() {
    __atomic_add_fetch(&skel_->bss->rates_generation, 1, __ATOMIC_RELEASE);
}

bool BpfKernel::SetRates(uint32_t owner, const std::vector<kp::Rate>& rates) {
    const int fd = bpf_map__fd(skel_->maps.rates);
    bool ok = true;
    for (const kp::Rate& r : rates) {
        if (r.Upload == kp::kNoRate && r.Download == kp::kNoRate && r.Group == 0) {
            if (bpf_map_delete_elem(fd, &r.Cookie) != 0 && errno != ENOENT)
                ok = false;
            continue;
        }
        kp_rate v{};
        v.group = r.Group;
        v.owner = owner;
        v.upload = r.Upload;
        v.download = r.Download;
        if (bpf_map_update_elem(fd, &r.Cookie, &v, BPF_ANY) != 0)
            ok = false; // the map is full: the socket moves freely
    }
    if (!rates.empty())
        RatesChanged();
    return ok;
}

bool BpfKernel::SetGroups(uint32_t owner, const std::vector<kp::GroupRate>& groups) {
    const int fd = bpf_map__fd(skel_->maps.groups);
    bool ok = true;
    for (const kp::GroupRate& g : groups) {
        if (g.Group == 0) {
            ok = false;
            continue;
        }
        kp_group_key key{};
        key.owner = owner;
        key.group = g.Group;
        if (g.Download == kp::kNoRate && g.Upload == kp::kNoRate) {
            if (bpf_map_delete_elem(fd, &key) != 0 && errno != ENOENT)
                ok = false;
            continue;
        }
        // A new rate keeps the bucket's tokens (they are capped to its new depth at the next
        // packet). Between this look-up and the write the packets' takings are lost: a few
        // microseconds' worth, once per change.
        kp_group v{};
        if (bpf_map_lookup_elem_flags(fd, &key, &v, BPF_F_LOCK) == 0) {
            v.download.rate = g.Download;
            v.upload = g.Upload;
            if (bpf_map_update_elem(fd, &key, &v, BPF_EXIST | BPF_F_LOCK) == 0)
                continue;
        }
        v = kp_group{};
        v.download.rate = g.Download;
        v.upload = g.Upload;
        if (bpf_map_update_elem(fd, &key, &v, BPF_ANY) != 0)
            ok = false;
    }
    // A new socket without rates of its own may be held by its application's.
    if (!groups.empty())
        RatesChanged();
    return ok;
}

bool BpfKernel::ClearRates(uint32_t owner) {
    bool ok = true;
    {
        const int fd = bpf_map__fd(skel_->maps.rates);
        std::vector<__u64> gone;
        __u64 key = 0, next = 0;
        const void* at = nullptr;
        while (bpf_map_get_next_key(fd, at, &next) == 0) {
            kp_rate v{};
            if (bpf_map_lookup_elem(fd, &next, &v) == 0 && v.owner == owner)
                gone.push_back(next);
            key = next;
            at = &key;
        }
        for (__u64 cookie : gone)
            if (bpf_map_delete_elem(fd, &cookie) != 0 && errno != ENOENT)
                ok = false;
    }
    {
        const int fd = bpf_map__fd(skel_->maps.groups);
        std::vector<kp_group_key> gone;
        kp_group_key key{}, next{};
        const void* at = nullptr;
        while (bpf_map_get_next_key(fd, at, &next) == 0) {
            if (next.owner == owner)
                gone.push_back(next);
            key = next;
            at = &key;
        }
        for (const kp_group_key& k : gone)
            if (bpf_map_delete_elem(fd, &k) != 0 && errno != ENOENT)
                ok = false;
    }
    RatesChanged();
    return ok;
}

int BpfKernel::EventFd() const {
    return ring_buffer__epoll_fd(ring_);
}

void BpfKernel::TakeEvents(const Events& events) {
    uint64_t count;
    while (read(wakeFd_, &count, sizeof count) == sizeof count) {
    }
    std::vector<ExecEvent> seeded;
    seeded.swap(seeded_);
    if (events.Exec)
        for (const ExecEvent& e : seeded)
            events.Exec(e);
    taking_ = &events;
    ring_buffer__consume(ring_);
    taking_ = nullptr;
}

int BpfKernel::OnEvent(void* self, void* data, size_t size) {
    if (size < sizeof(kp_event))
        return 0;
    kp_event e;
    std::memcpy(&e, data, sizeof e);
    std::string name;
    if (e.type == KP_EV_EXEC && size >= sizeof(kp_exec_event)) {
        const char* at = static_cast<const char*>(data) + offsetof(kp_exec_event, name);
        name.assign(at, strnlen(at, KP_EXEC_NAME_SIZE));
    }
    static_cast<BpfKernel*>(self)->Dispatch(e, name);
    return 0;
}

void BpfKernel::Dispatch(const kp_event& e, const std::string& name) {
    const Events& to = *taking_;
    switch (e.type) {
    case KP_EV_EXEC:
        if (to.Exec && e.pid > 0)
            to.Exec(ExecEvent{e.pid, e.uid, FileId{UserDevice(e.dev), e.ino}, name});
        break;
    case KP_EV_EXIT:
        if (to.Exit && e.pid > 0)
            to.Exit(ExitEvent{e.pid});
        break;
    case KP_EV_SOCKET:
        if (to.Socket)
            to.Socket(SocketEvent{e.cookie, e.pid, e.uid, e.state, ToEndpoint(e.local),
                                  ToEndpoint(e.remote)});
        break;
    case KP_EV_CLOSED:
        if (to.Closed)
            to.Closed(ClosedEvent{e.cookie, e.sent, e.rcvd});
        break;
    case KP_EV_ASK:
        if (to.Ask)
            to.Ask(AskEvent{e.cookie, e.pid, e.uid, e.zone, ToEndpoint(e.remote)});
        break;
    case KP_EV_REFUSED:
        if (to.Refused)
            to.Refused(RefusedEvent{e.pid, e.uid, e.state, e.zone, ToEndpoint(e.remote)});
        break;
    default:
        break;
    }
}

void BpfKernel::ReadCounts(std::vector<kp::Count>& counts) {
    counts.clear();
    std::string out;
    if (!ReadIterator(countsLink_, out))
        return;
    counts.resize(out.size() / sizeof(kp_count));
    if (!counts.empty()) // no socket open: nothing to copy, and no buffer to copy into
        std::memcpy(counts.data(), out.data(), counts.size() * sizeof(kp_count));
}

} // namespace vq::kpath
