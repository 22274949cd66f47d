// SPDX-License-Identifier: GPL-2.0-only
// Registry images: header table sealed with MD5 over the entry table, data
// area from byte 256, entries laid out in table order by capacity.
#include "emu/registry_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "storage/md5.h"
#include "storage/registry.h"

namespace emu {
namespace {

// Stores and fetches one named entry of an image that starts at byte base of a file. Both
// directions read the header, check its magic and digest, and walk the table to find the entry,
// adding up capacities to learn where its data starts. The writer then sets the length, seals the
// table again and writes the header before the data. The reader accepts a length only within the
// entry's capacity.
constexpr size_t kTableOffset = offsetof(reg_header, entries);

reg_header default_table()
{
    reg_header header{};
    std::memcpy(header.magic, "REG", 4);
    std::strcpy(header.entries[0].name, "hwinfo");
    header.entries[0].capacity = 512;
    std::strcpy(header.entries[1].name, "syscfg");
    header.entries[1].capacity = 32768;
    return header;
}

// Hashes from the entry table to the end of the header, so a changed length or capacity needs a
// new digest before the header is valid again. The data bytes are not covered.
void table_digest(const reg_header &header, unsigned char digest[16])
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&header);
    MD5(bytes + kTableOffset, sizeof header - kTableOffset, digest);
}

bool header_valid(const reg_header &header)
{
    unsigned char digest[16];
    table_digest(header, digest);
    return std::memcmp(header.magic, "REG", 4) == 0 && std::memcmp(digest, header.digest, 16) == 0;
}

// The entry named `name` and the position of its data, or null.
reg_entry *find_entry(reg_header &header, const std::string &name, int &position)
{
    // Each entry passed over moves the position by its whole capacity, not by its length: in the
    // default table syscfg starts at 256 + 512 = 768, counted from base.
    position = REG_DATA_START;
    for (reg_entry &entry : header.entries) {
        if (strncmp(entry.name, name.c_str(), REG_NAME_SIZE) == 0 && name.size() < REG_NAME_SIZE)
            return &entry;
        position += entry.capacity;
    }
    return nullptr;
}

struct File {
    int fd;
    explicit File(int descriptor) : fd(descriptor) {}
    ~File()
    {
        if (fd >= 0)
            close(fd);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
};

bool read_header(int fd, int base, reg_header &header)
{
    return pread(fd, &header, sizeof header, base) == static_cast<ssize_t>(sizeof header);
}

}  // namespace

bool write_registry_image(const std::string &path, int base, const std::string &name, const std::string &data)
{
    File file(open(path.c_str(), O_RDWR | O_CLOEXEC));
    reg_header header{};
    if (file.fd < 0 || !read_header(file.fd, base, header))
        return false;
    if (!header_valid(header))
        header = default_table();
    int position = 0;
    reg_entry *entry = find_entry(header, name, position);
    struct stat st {};
    long end = static_cast<long>(base) + position + static_cast<long>(data.size());
    // The capacity limit keeps the data out of the next entry, and the end check keeps the write
    // from growing the file: 100 bytes of syscfg at base 0 need a file of at least 868 bytes.
    if (!entry || position < REG_DATA_START || static_cast<long>(data.size()) > entry->capacity ||
        fstat(file.fd, &st) != 0 || end > st.st_size)
        return false;
    entry->length = static_cast<int32_t>(data.size());
    table_digest(header, header.digest);
    return pwrite(file.fd, &header, sizeof header, base) == static_cast<ssize_t>(sizeof header) &&
           pwrite(file.fd, data.data(), data.size(), base + position) == static_cast<ssize_t>(data.size());
}

std::string read_registry_image(const std::string &path, int base, const std::string &name)
{
    File file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    reg_header header{};
    if (file.fd < 0 || !read_header(file.fd, base, header) || !header_valid(header))
        return {};
    int position = 0;
    const reg_entry *entry = find_entry(header, name, position);
    if (!entry || position < REG_DATA_START || entry->length <= 0 || entry->length > entry->capacity)
        return {};
    std::string data(static_cast<size_t>(entry->length), '\0');
    ssize_t got = pread(file.fd, data.data(), data.size(), base + position);
    // A file that ends early gives the bytes that were there, and a failed read gives an empty
    // string.
    data.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return data;
}

}  // namespace emu
