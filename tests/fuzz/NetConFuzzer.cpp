// Feeds arbitrary block contents and requests to the provider link's dispatcher, and
// arbitrary packets to its endpoint, as a hostile or broken provider could.
//
// Input: a sequence of operations, each chosen by one byte:
//   write a block  - a block from a small set, then up to 1100 bytes of content
//   truncate/remove a block - so that mapped blocks shrink or disappear
//   request        - a message (mostly from the table), wParam and lParam (mostly small
//                    block numbers and socket ids), handed to the dispatcher
//   packet         - up to 20 raw bytes sent through a real connection to the endpoint
//   settings       - exclusions, loopback exclusion, the bandwidth-test flag, whether
//                    undecided applications get permissions
// After each input the instances are released so that the tree stays small.

#include "model/Application.h"
#include "model/Instance.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "wire/ProviderProtocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>

namespace {

using namespace vq;

struct World {
    std::string runtime;
    std::vector<std::string> executables; // real files, so registrations succeed
    TxoNetCon* link = nullptr;
    int client = -1; // a connection to the endpoint
    bool grant = true;
};

World* world = nullptr;
std::string* scratch = nullptr; // the temporary folder, removed at exit

const uint32_t kMessages[] = {
    proto::WM_QUERYENDSESSION, proto::WM_ENDSESSION,       proto::UM_SOCKET_CONNECTED,
    proto::UM_SOCKET_OPENED,   proto::UM_ALLOWANCE_QUERY,  proto::UM_SOCKET_CLOSED,
    proto::UM_TRAFFIC_REPORT,  proto::UM_PERMISSION_QUERY, proto::UM_SOCKET_STATE,
};
const int32_t kBlocks[] = {0, 1, 2, 3, -1, INT32_MIN, INT32_MAX};

int32_t SmallValue(FuzzedDataProvider& in) {
    if (in.ConsumeBool())
        return in.ConsumeIntegralInRange<int32_t>(-2, 8);
    return in.ConsumeIntegral<int32_t>();
}

std::string BlockPath(int32_t n) {
    return world->runtime + "/zelk" + std::to_string(n);
}

void WriteBlock(FuzzedDataProvider& in) {
    const int32_t n = in.PickValueInArray(kBlocks);
    std::string content = in.ConsumeRandomLengthString(1100);
    // Often a registration naming one of the real executables, so that the tree grows.
    if (in.ConsumeBool() && content.size() >= 12) {
        const std::string& exe =
            world->executables[in.ConsumeIntegralInRange<size_t>(0, world->executables.size() - 1)];
        content.resize(std::max(content.size(), size_t{12} + exe.size() + 1), '\0');
        std::memcpy(content.data() + 12, exe.c_str(), exe.size() + 1);
    }
    const int fd = open(BlockPath(n).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (ftruncate(fd, static_cast<off_t>(content.size())) == 0)
        (void)!pwrite(fd, content.data(), content.size(), 0);
    close(fd);
}

void ShrinkBlock(FuzzedDataProvider& in) {
    const std::string path = BlockPath(in.PickValueInArray(kBlocks));
    if (in.ConsumeBool())
        unlink(path.c_str());
    else
        (void)!truncate(path.c_str(), in.ConsumeIntegralInRange<off_t>(0, 9000));
}

void Request(FuzzedDataProvider& in) {
    proto::Request r{};
    r.message = in.ConsumeBool() ? in.PickValueInArray(kMessages) : in.ConsumeIntegral<uint32_t>();
    r.wParam = SmallValue(in);
    r.lParam = SmallValue(in);
    world->link->Dispatch(r);
}

// A raw packet through the endpoint; the event loop runs until the reply (or the hang-up).
void Packet(FuzzedDataProvider& in) {
    if (world->client < 0) {
        world->client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/netcon", world->runtime.c_str());
        if (connect(world->client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(world->client);
            world->client = -1;
            return;
        }
    }
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 20));
    if (send(world->client, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        return;
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::processEvents();
        pollfd p{world->client, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            int32_t reply;
            if (recv(world->client, &reply, sizeof reply, 0) <= 0) {
                close(world->client);
                world->client = -1;
            }
            return;
        }
    }
    std::abort(); // the endpoint never answered
}

void Settings(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
        world->link->AddExclusion(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(),
                                  in.ConsumeBool());
        break;
    case 1:
        world->link->ClearExclusions();
        break;
    case 2:
        world->link->ExcludeLoopback = in.ConsumeBool();
        break;
    case 3:
        world->link->Testing = in.ConsumeBool();
        break;
    default:
        world->grant = in.ConsumeBool();
        break;
    }
}

// Instances and their sockets go after each input; applications stay (they only go at
// shut-down) but are bounded by the executables that exist.
void Prune() {
    TxoCSystem* system = world->link->System.get();
    for (int a = 0; a < system->ChildCount(); ++a) {
        TxoNetNode* app = system->Child(a);
        while (app->ChildCount() > 0)
            delete app->Child(app->ChildCount() - 1);
    }
    world->link->ClearExclusions();
    world->link->Testing = false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    char pattern[] = "/tmp/vaquor-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    const std::string root = pattern;
    scratch = new std::string(root);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*scratch, ec);
    });
    setenv("VAQUOR_HOME", (root + "/home").c_str(), 1);
    setenv("VAQUOR_RUNTIME_DIR", (root + "/run").c_str(), 1);
    InitPaths();
    new QCoreApplication(*argc, *argv);

    world = new World;
    world->runtime = RuntimeFolder();
    for (const char* name : {"alpha", "beta", "gamma"}) {
        const std::string path = root + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0700);
        close(fd);
        world->executables.push_back(path);
    }
    world->link = new TxoNetCon(world->runtime);
    world->link->OnApplicationQuery = [](TxoCApplication* app) {
        if (world->grant) {
            app->Perms = TPerms{7, 1, 1};
            app->AskUser = false;
        }
    };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1:
            WriteBlock(in);
            break;
        case 2:
            ShrinkBlock(in);
            break;
        case 3:
            Packet(in);
            break;
        case 4:
            Settings(in);
            break;
        default:
            Request(in);
            break;
        }
    }
    Prune();
    return 0;
}
