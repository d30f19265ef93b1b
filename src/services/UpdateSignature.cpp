/*
 * Checks a file against a detached signature, going from the cheapest test to the dearest: the
 * key's text, the signature's length, the OpenSSL objects, and last the file itself. DecodeBase64
 * turns the key text into raw bytes, and FileView maps the file so that it can be handed over as
 * one block. Small owner types release the key, the context and the mapping on each way out. The
 * first test that fails sets the reason.
 */
#include "services/UpdateSignature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace vq {
namespace {

constexpr size_t kKeySize = 32;

// The raw bytes of a base64 text; nothing when it is not base64 of exactly `size` bytes.
bool DecodeBase64(const std::string& text, size_t size, std::vector<unsigned char>& out) {
    // For a 32-byte key the longest text is 4 * (34 / 3) = 44 characters. The bound also keeps the
    // length within int for the cast below.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4 * ((size + 2) / 3))
        return false;
    std::vector<unsigned char> buffer(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t padding = 0;
    if (text.back() == '=')
        ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++padding;
    // EVP_DecodeBlock counts padding as decoded zero bytes: 44 characters give n = 33, and one "="
    // brings that down to the 32 wanted. The extra byte is left out of the copy.
    if (static_cast<size_t>(n) - padding != size)
        return false;
    out.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
    return true;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A read-only view of a whole file.
class FileView {
public:
    explicit FileView(const std::string& path) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        // Leaving early still lets the destructor close the descriptor, since the constructor
        // itself has completed. Directories and devices are turned away because their length says
        // nothing useful about their content.
        if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            return;
        size_ = static_cast<size_t>(st.st_size);
        ok_ = true;
        // mmap refuses a length of zero, so an empty file stays unmapped but counts as readable.
        // Data then points at a static byte, which keeps the pointer valid for a size of 0.
        if (size_ == 0)
            return;
        void* data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (data == MAP_FAILED) {
            ok_ = false;
            return;
        }
        data_ = data;
    }
    ~FileView() {
        if (data_)
            munmap(data_, size_);
        if (fd_ >= 0)
            close(fd_);
    }
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;

    bool Ok() const { return ok_; }
    const unsigned char* Data() const {
        static const unsigned char empty = 0;
        return data_ ? static_cast<const unsigned char*>(data_) : &empty;
    }
    size_t Size() const { return size_; }

private:
    int fd_ = -1;
    void* data_ = nullptr;
    size_t size_ = 0;
    bool ok_ = false;
};

} // namespace

bool VerifyUpdateSignature(const std::string& path, const std::string& signature,
                           const std::string& publicKey, std::string& reason) {
    if (publicKey.empty()) {
        reason = "no publisher key configured";
        return false;
    }
    std::vector<unsigned char> rawKey;
    if (!DecodeBase64(publicKey, kKeySize, rawKey)) {
        reason = "the publisher key is not the base64 text of 32 bytes";
        return false;
    }
    if (signature.size() != kUpdateSignatureSize) {
        reason = "the signature is not 64 bytes long";
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rawKey.data(), rawKey.size()));
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. It also takes the message only in
    // one call, not piece by piece, which is why the whole file is mapped.
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        reason = "the publisher key is not usable";
        return false;
    }
    const FileView file(path);
    if (!file.Ok()) {
        reason = "the update file can not be read";
        return false;
    }
    // Just 1 means a match; 0 and negative results, a mismatch or an error inside the library, are
    // both refused with the same reason.
    if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), file.Data(), file.Size()) != 1) {
        reason = "the signature does not match the publisher key";
        return false;
    }
    return true;
}

} // namespace vq
