// SPDX-License-Identifier: GPL-2.0-only
// Registries in flash partitions: the sealed header table, entry lookup, and
// whole-block reads and writes relative to the registry's base in the device.
#include "storage/registry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>

#include "platform/app.h"
#include "platform/device.h"
#include "storage/md5.h"

namespace {

// The module name its failure traces carry, as UI_LOG lines carry theirs.
constexpr char log_module[] = "registry";

// Where an entry's data lies, relative to the base.
struct reg_place {
    int index;  // -1: no entry of that name
    long long position;
};

}  // namespace

const reg_header default_reg = {
    "REG",
    {},
    {{"hwinfo", HWINFO_CAPACITY, 0}, {"syscfg", SYSCFG_CAPACITY, 0}},
};

namespace {

// Whether a transfer moved all it was asked to. One that comes up short
// without a system error (the device ends first) sets errno to say so, so
// that the message does not carry whatever an earlier call left.
bool whole(ssize_t done, long long wanted, int short_error)
{
    if (done == wanted)
        return true;
    if (done >= 0)
        errno = short_error;
    return false;
}

bool read_whole(int fd, void *buf, int count) { return whole(dev_read(fd, buf, count), count, ENODATA); }

// The same at a position of its own, in one call.
bool read_whole_at(int fd, void *buf, int count, long long position)
{
    return whole(dev_pread(fd, buf, count, position), count, ENODATA);
}

bool write_whole(int fd, const void *buf, int count)
{
    return whole(dev_write(fd, buf, count), count, ENOSPC);
}

// The last header found sealed: one of the same bytes is sealed too, and its
// digest is not computed again (every redraw reads the settings registry).
reg_header last_sealed;
bool have_last_sealed;

int check_reg_header(const reg_header *header)
{
    if (have_last_sealed && memcmp(header, &last_sealed, sizeof *header) == 0)
        return 1;
    unsigned char digest[16];
    MD5(reinterpret_cast<const unsigned char *>(header->entries), sizeof header->entries, digest);
    const bool sealed =
        memcmp(header->magic, "REG", 4) == 0 && memcmp(digest, header->digest, sizeof digest) == 0;
    if (sealed) {
        last_sealed = *header;
        have_last_sealed = true;
    }
    return sealed;
}

void seal_reg_header(reg_header *header)
{
    MD5(reinterpret_cast<const unsigned char *>(header->entries), sizeof header->entries, header->digest);
}

reg_place find_entry(const reg_header &header, const char *name)
{
    // A name of 16 or more characters cannot match, and an unterminated
    // name field is never read past its end.
    const bool fits = strnlen(name, REG_NAME_SIZE) < REG_NAME_SIZE;
    long long position = REG_DATA_START;
    for (int i = 0; i < REG_ENTRIES; i++) {
        const reg_entry &entry = header.entries[i];
        if (fits && strncmp(entry.name, name, REG_NAME_SIZE) == 0)
            return {i, position};
        position += entry.capacity;
    }
    return {-1, 0};
}

// A header can be sealed and still be nonsense (written by a faulty program):
// an entry is used only when it and every entry before it have sane sizes and
// its data lies within int positions.
bool entry_is_sound(const reg_header &header, const reg_place &place)
{
    for (int i = 0; i <= place.index; i++)
        if (header.entries[i].capacity < 0)
            return false;
    const reg_entry &entry = header.entries[place.index];
    return entry.length >= 0 && entry.length <= entry.capacity && place.position + entry.capacity <= INT_MAX;
}

// Looks up name and vets its entry; reports and returns index -1 on failure.
reg_place locate_entry(const reg_header &header, const char *name)
{
    const reg_place place = find_entry(header, name);
    if (place.index < 0) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "no data named %s in registry\n", name);
    } else if (!entry_is_sound(header, place)) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: registry %s has a corrupt entry table\n", log_module,
                     __LINE__, name);
        return {-1, 0};
    }
    return place;
}

// The bytes up to end (relative to the base) must lie within the device, so
// that a misplaced entry fails before anything is touched. A device whose
// size is unknown (device_size < 0) is left to its own errors.
bool fits_device(long long device_size, int base, long long end, const char *name, const char *device)
{
    if (device_size < 0 || base + end <= device_size)
        return true;
    trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: registry %s lies beyond the end of %s\n", log_module,
                 __LINE__, name, device);
    return false;
}

// Opens the device for one call. The device's size (-1 when unknown) bounds
// what the call may touch.
int open_registry(const char *device, const char *name, int count, int flags, long long &device_size)
{
    if (count < 0) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: registry %s: negative length %d\n", log_module,
                     __LINE__, name, count);
        return -1;
    }
    // On the terminal a registry is a flash device; a FIFO planted there cannot hold the server up.
    const int fd = dev_open_file(device, flags, DEV_FILE_STORAGE);
    if (fd < 0) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: cannot open device %s: %m\n", log_module, __LINE__,
                     device);
        return -1;
    }
    device_size = dev_seek(fd, 0, SEEK_END);
    return fd;
}

// Seeks to position (relative to the base, within int range once vetted).
bool seek_to(int fd, int base, long long position)
{
    if (dev_seek(fd, base + position, SEEK_SET) == base + position)
        return true;
    trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: seek to %d error: %m\n", log_module, __LINE__,
                 static_cast<int>(position));
    return false;
}

bool read_block(int fd, unsigned char *block)
{
    if (read_whole(fd, block, REG_BLOCK))
        return true;
    trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: read error: %m\n", log_module, __LINE__);
    return false;
}

// Writes the header block on its own and reads the block at blk in its place.
bool write_header_block(int fd, int base, long long blk, unsigned char *block)
{
    if (dev_seek(fd, base, SEEK_SET) != base) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: seek error: %m\n", log_module, __LINE__);
        return false;
    }
    if (!write_whole(fd, block, REG_BLOCK)) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: write registry header error: %m\n", log_module,
                     __LINE__);
        return false;
    }
    return seek_to(fd, base, blk * REG_BLOCK) && read_block(fd, block);
}

}  // namespace

int writeregistry(const char *device, const char *name, const void *data, int len, int base)
{
    long long device_size;
    device_handle dev(open_registry(device, name, len, O_RDWR, device_size));
    if (dev.fd < 0)
        return -1;
    dev_seek(dev.fd, base, SEEK_SET);
    const std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[REG_BLOCK]);
    if (!block)
        return -1;
    if (!read_whole(dev.fd, block.get(), REG_BLOCK)) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "cannot read registry header: %m\n");
        return -1;
    }

    reg_header header;
    memcpy(&header, block.get(), sizeof header);
    if (!check_reg_header(&header))
        header = default_reg;
    const reg_place place = locate_entry(header, name);
    if (place.index < 0)
        return -1;
    reg_entry &entry = header.entries[place.index];
    if (len > entry.capacity) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: registry %s overflow!\n", log_module, __LINE__, name);
        return -1;
    }
    long long blk = place.position / REG_BLOCK;
    int p = static_cast<int>(place.position % REG_BLOCK);
    const long long last_blk = (place.position + std::max(len - 1, 0)) / REG_BLOCK;
    if (!fits_device(device_size, base, (last_blk + 1) * REG_BLOCK, name, device))
        return -1;

    entry.length = len;
    seal_reg_header(&header);
    memcpy(block.get(), &header, sizeof header);
    // Block 0 carries the header out with the first piece of data; an entry
    // further in gets the header block written first.
    if (blk > 0 && !write_header_block(dev.fd, base, blk, block.get()))
        return -1;

    const auto *bytes = static_cast<const unsigned char *>(data);
    int done = 0;
    for (;;) {
        if (!seek_to(dev.fd, base, blk * REG_BLOCK))
            return -1;
        const int chunk = std::min(len - done, REG_BLOCK - p);
        std::copy_n(bytes + done, chunk, block.get() + p);
        if (!write_whole(dev.fd, block.get(), REG_BLOCK)) {
            // "regitry" is the message as the terminal's logs have it: spelt so on purpose.
            trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: write regitry %s error: %m\n", log_module, __LINE__,
                         name);
            return -1;
        }
        done += chunk;
        if (done >= len)
            break;
        blk++;
        if (!read_block(dev.fd, block.get()))
            return -1;
        p = 0;
    }

    dev.close();
    for (int i = 0; i < 3; i++)
        dev_sync();
    return done;
}

int readregistry(const char *device, const char *name, void *buf, int size, int base)
{
    long long device_size;
    device_handle dev(open_registry(device, name, size, O_RDONLY, device_size));
    if (dev.fd < 0)
        return -1;
    reg_header header;
    if (!read_whole_at(dev.fd, &header, REG_HEADER_SIZE, base)) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "cannot read registry header: %m\n");
        return -1;
    }
    if (!check_reg_header(&header))
        return -1;
    const reg_place place = locate_entry(header, name);
    if (place.index < 0)
        return -1;

    const int n = std::min(size, header.entries[place.index].length);
    if (!fits_device(device_size, base, place.position + n, name, device))
        return -1;
    // Entries lie at non-negative positions (entry_is_sound): the read needs no seek of its own.
    if (!read_whole_at(dev.fd, buf, n, base + place.position)) {
        // "regitry", as above: spelt so on purpose.
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d: read regitry %s error: %m\n", log_module, __LINE__,
                     name);
        return -1;
    }
    return n;
}

int write_registry(const char *name, const void *data, int len)
{
    return writeregistry("/dev/syscfg", name, data, len, 0);
}

int write_hwinfo(const char *name, const void *data, int len)
{
    return writeregistry("/dev/hwinfo", name, data, len, HWINFO_BASE);
}

int read_registry(const char *name, void *buf, int size)
{
    return readregistry("/dev/syscfg", name, buf, size, 0);
}

int read_hwinfo(const char *name, void *buf, int size)
{
    return readregistry("/dev/hwinfo", name, buf, size, HWINFO_BASE);
}
