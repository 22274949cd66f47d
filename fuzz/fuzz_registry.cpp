// SPDX-License-Identifier: GPL-2.0-only
// Registry images through readregistry() and writeregistry(). The input
// becomes a partition file under the root's dev/; reads go into heap buffers
// of exactly the size passed, writes come from buffers of exactly their
// length. A random table almost never carries a valid digest, so one control
// bit seals the image (magic and MD5 over bytes 20..211) after the fuzzer has
// shaped it: absurd tables with valid digests are explored too.
//
// Input: flags, name selector, read size (2 bytes, little-endian), write
// length (2 bytes), then the registry image.
//   flags bit 0: seal the image; bit 1: registry at base 4096 (as hwinfo);
//   bit 2: pad the partition to 24 blocks (else it ends with the image);
//   bit 3: write after the read; bit 4: pass the read size negated.
//   selector: a fixed name (table below), or the name field of one of the
//   image's eight entries.
// Whatever a write reports as stored must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "platform/device.h"
#include "storage/md5.h"
#include "storage/registry.h"

namespace {

constexpr char kDevice[] = "/dev/fuzzreg";
constexpr size_t kPaddedBlocks = 24;  // room for a full "syscfg" entry
constexpr const char *kNames[] = {"hwinfo",          "syscfg",          "", "SYSCFG", "syscfg0",
                                  "fifteen-chars-x", "sixteen-chars-xx"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

enum : uint8_t { SEAL = 1, HWINFO_BASE_BIT = 2, PAD = 4, WRITE = 8, NEGATIVE_SIZE = 16 };

[[noreturn]] void fail(const char *what, int result)
{
    fprintf(stderr, "fuzz_registry: %s (result %d)\n", what, result);
    abort();
}

std::string entry_name(const std::vector<uint8_t> &image, size_t entry)
{
    const size_t at = 20 + entry * sizeof(reg_entry);
    if (image.size() < at + REG_NAME_SIZE)
        return {};
    const char *field = reinterpret_cast<const char *>(image.data() + at);
    return std::string(field, strnlen(field, REG_NAME_SIZE));
}

void seal(std::vector<uint8_t> &image)
{
    if (image.size() < REG_HEADER_SIZE)
        image.resize(REG_HEADER_SIZE);
    memcpy(image.data(), "REG", 4);
    MD5(image.data() + 20, REG_HEADER_SIZE - 20, image.data() + 4);
}

long long write_partition(const std::vector<uint8_t> &file)
{
    const std::string path = dev_resolve(kDevice);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()) ||
        close(fd) != 0) {
        perror(path.c_str());
        abort();
    }
    return static_cast<long long>(file.size());
}

long long partition_size()
{
    struct stat st;
    return stat(dev_resolve(kDevice).c_str(), &st) == 0 ? st.st_size : -1;
}

void check_read(const char *name, int size, int base)
{
    const size_t buffer_size = size < 0 ? 1 : static_cast<size_t>(size);
    auto buf = std::make_unique<unsigned char[]>(buffer_size);
    const int n = readregistry(kDevice, name, buf.get(), size, base);
    if (n < -1 || (size >= 0 && n > size) || (size < 0 && n != -1))
        fail("read returned more than its buffer holds", n);
}

// A write that reports success must have stored exactly its bytes.
void check_write(const char *name, int len, int base)
{
    auto data = std::make_unique<unsigned char[]>(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i)
        data[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
    const int written = writeregistry(kDevice, name, data.get(), len, base);
    if (written == -1)
        return;
    if (written != len)
        fail("write returned neither its length nor -1", written);
    auto back = std::make_unique<unsigned char[]>(static_cast<size_t>(len));
    const int n = readregistry(kDevice, name, back.get(), len, base);
    if (n != len || memcmp(back.get(), data.get(), static_cast<size_t>(len)) != 0)
        fail("a successful write does not read back", n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::start_framework();
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t selector = in.byte();
    const int read_size = in.u16();
    const int write_len = in.u16();
    const std::string_view rest = in.rest();
    std::vector<uint8_t> image(rest.begin(), rest.end());
    if (flags & SEAL)
        seal(image);

    const int base = (flags & HWINFO_BASE_BIT) ? HWINFO_BASE : 0;
    std::vector<uint8_t> file(static_cast<size_t>(base));
    file.insert(file.end(), image.begin(), image.end());
    if ((flags & PAD) && file.size() < base + kPaddedBlocks * REG_BLOCK)
        file.resize(base + kPaddedBlocks * REG_BLOCK);
    const long long file_size = write_partition(file);

    const std::string name =
        selector % 16 < kNameCount ? kNames[selector % 16] : entry_name(image, selector % 8);
    check_read(name.c_str(), (flags & NEGATIVE_SIZE) ? -read_size - 1 : read_size, base);
    if (flags & WRITE)
        check_write(name.c_str(), write_len, base);
    if (partition_size() != file_size)
        fail("the partition changed its size", static_cast<int>(partition_size()));
    return 0;
}
