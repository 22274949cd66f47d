#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Writes the seed corpora of fuzz/corpus/<target>/: small, meaningful inputs
in each target's input format (see the comment at the top of each target).
The seeds are committed; run this again after changing a format."""
import hashlib
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def request(cmd, payload=b""):
    return cmd.encode() + b"%04d" % len(payload) + payload


def whole(stream):
    """fuzz_requests: the stream in one piece."""
    return stream + b"\x00"


def pieces(stream, size):
    """fuzz_requests: the stream in pieces of `size` bytes (lengths read from the back)."""
    count = (len(stream) + size - 1) // size
    return stream + bytes([size]) * count


def requests_seeds():
    page = b"disp\n<MHello\n\nnotify\n<SCalls: 2\n"
    entry = b"disp\n<MNumber\n<i1\n<M\n"
    menu = b"<ZItem one\n<RItem two\nItem three\n"
    eight = b"disp\n" + b"".join(b"<SLine %d is long enough for the small font\n" % i for i in range(1, 10))
    return {
        "text_page": whole(request("T", page)),
        "input_entry": whole(request("i", entry) + request("S", b"ALPHABET") + request("m", b"123")
                             + request("L", b"0x3") + request("G")),
        "masked_full": whole(request("p", entry) + request("I", entry) + request("P", entry)
                             + request("w", b"disp\n<LFull screen\n")),
        "menu_scroll": whole(request("M", menu) + request("t", b"1") + request("t", b"a")
                             + request("M", b"no line break")),
        "icons": whole(request("B", b"\x02\x01") + request("B", b"\x03\x03") + request("B", b"\x04\x01")
                       + request("B", b"\x03\xff") + request("B", b"\x02\x00") + request("W")),
        "power": whole(request("o", b"lock") + request("o", b"dison") + request("o", b"DISOFF")
                       + request("o", b"unlock")),
        "split_bytes": pieces(request("T", page) + request("i", entry), 1),
        "split_three": pieces(request("M", menu) + request("T", page), 3),
        "odd_lengths": whole(b"x0003abc" + request("T") + b"T-001" + b"T 012" + b"disp\n<MA\n<MB"),
        "eight_lines": whole(request("T", eight) + request("i", eight + b"<i9\n") + request("m", b"9" * 300)),
    }


def markup_seeds():
    def show(text, edit=None, full=False):
        return bytes([1 if full else 0]) + text + (b"" if edit is None else b"\x00" + edit)

    def menu(text, extra=None):
        return b"\x02" + text + (b"" if extra is None else b"\x00" + extra)

    return {
        "factory_reset": show(b"disp\n<MFactory Reset\n"),
        "reset_failed": show(b"disp\n<MReset Failed\n\nnotify\n<M \n"),
        "edit_line": show(b"disp\n<MNumber\n<i1\n<M\n", b"123"),
        "edit_line_empty": show(b"disp\n<MNumber\n<i1\n<M\n", b""),
        "empty_middle": show(b"disp\n<SFirst\n<S\n<SThird\n"),
        "grows_to_middle": show(b"disp\n<i1\n<M123456789012\n", b"3"),
        "full_screen": show(b"notify\n<SMissed call\ndisp\n<LHello\n", None, True),
        "marker_first": show(b"<i2\n<MDropped\ndisp\n<MName\n<M\n", b"abc"),
        "bad_markers": show(b"disp\n<MA\n<i8\n<i9\n<ix\n<i", b"edit"),
        "cut_short": show(b"disp\n<MNo newline at the end"),
        "notify_eight": show(b"notify\n" + b"".join(b"<S%d\n" % i for i in range(10)) + b"disp\n<MTop\n"),
        "long_line": show(b"disp\n<S" + b"x" * 80 + b"\n", b"y" * 80),
        "menu_tags": menu(b"<ZItem one\n<RItem two\nItem three\n"),
        "menu_back": menu(b"<Z<RBack\n<FPlain\n<Qnothing\n<", b"extra line"),
        "menu_empty_line": menu(b"One\n\nHidden\n", b""),
    }


def bmp(width, height, file_size=None, offset=54, colours=0, pixels=None):
    if pixels is None:
        pixels = bytes((x * 7 + y * 3) & 0xFF for y in range(abs(height)) for x in range(width * 3))
    if file_size is None:
        file_size = offset + len(pixels)
    header = bytearray(54)
    header[0:2] = b"BM"
    struct.pack_into("<IIIIiiHHIIiiII", header, 2, file_size, 0, offset, 40, width, height, 1, 24, 0,
                     len(pixels), 2835, 2835, colours, 0)
    return bytes(header) + pixels


def bmp_seeds():
    return {
        "icon_16": bmp(16, 16),
        "short_data": bmp(160, 128, pixels=bytes(range(256)) * 3),
        "top_down": bmp(16, -16),
        "size_not_past_offset": bmp(16, 16, file_size=54),
        "header_cut": bmp(16, 16)[:30],
        "offset_cut": bmp(16, 16)[:8],
        "huge_size": bmp(160, 128, file_size=0x7FFFFFF0, pixels=b"\x10\x20\x30" * 64),
        "palette": bmp(16, 16, colours=256),
    }


def registry_image(entries, data=b""):
    """A sealed registry: entries are (name, capacity, length); data lands at 256."""
    table = b"".join(struct.pack("<16sii", name, capacity, length) for name, capacity, length in entries)
    table = table.ljust(192, b"\x00")
    header = b"REG\x00" + hashlib.md5(table).digest() + table
    return header.ljust(256, b"\x00") + data


def registry_seeds():
    settings = b'SIP_LOCAL_PHONE_NUM="2000"\nUPTIME_COUNTER="0"\nBOOT_CYCLE_COUNTER="0"\n'
    default = [(b"hwinfo", 512, 0), (b"syscfg", 32768, len(settings))]
    seeded = registry_image(default, bytes(512) + settings)

    def control(flags, selector, read_size, write_len):
        return struct.pack("<BBHH", flags, selector, read_size, write_len)

    seal, hwinfo, pad, write, negative = 1, 2, 4, 8, 16
    absurd = [(b"hwinfo", -1, 0), (b"syscfg", 0x7FFFFFFF, 100), (b"big", 0x40000000, 0x40000000)]
    return {
        "syscfg_read": control(0, 1, 4096, 0) + seeded,
        "syscfg_write": control(pad | write, 1, 100, 60) + seeded,
        "syscfg_write_two_blocks": control(pad | write, 1, 4096, 4000) + seeded,
        "syscfg_write_full": control(pad | write, 1, 0, 32768) + seeded,
        "syscfg_overflow": control(pad | write, 1, 0, 32769) + seeded,
        "hwinfo_base": control(hwinfo | pad | write, 0, 512, 512) + seeded,
        "erased": control(write, 1, 16, 47) + bytes(4096),
        "wrong_case": control(pad | write, 3, 16, 16) + seeded,
        "negative_size": control(negative, 1, 1, 0) + seeded,
        "absurd_sealed": control(seal | pad | write, 9, 200, 100) + registry_image(absurd),
        "reseal_mutated": control(seal | write, 1, 64, 64) + seeded[:212],
    }


def keys_seeds():
    codes = [0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33, 0x41, 0x42,
             0x43, 0x51, 0x52, 0x53, 0x61, 0x62, 0x71, 0x72, 0x73, 0x81, 0x82, 0x83, 0x91, 0x92]

    def key(code):
        return bytes([1, codes.index(code)])

    def raw(code):
        return bytes([0, code])

    def ms(n):
        """Clock steps adding up to n ms (steps of at most 13.75 s)."""
        steps = b""
        while n >= 2000:
            quarter = min(n // 250, 55)
            steps += bytes([2, 200 + quarter])
            n -= quarter * 250
        return steps + (bytes([2, n // 10]) if n else b"")

    def req(index):
        return bytes([3, index])

    digits = {"1": 0x53, "2": 0x52, "3": 0x51, "4": 0x43, "5": 0x42, "6": 0x41, "7": 0x33,
              "8": 0x32, "9": 0x31, "0": 0x22, "*": 0x23, "#": 0x21}
    select, delete, fcn, hold, hold_up = 0x11, 0x12, 0x73, 0x03, 0x83

    def typed(text):
        return b"".join(key(digits[c]) for c in text)

    return {
        "dtmf_submit": req(0) + typed("123") + key(digits["#"]),
        "masked_delete": req(1) + typed("12") + key(delete) + ms(1000) + raw(0x92) + typed("3") + key(select),
        "alphabet": req(0) + req(4) + typed("222") + ms(1100) + typed("23") + key(select),
        "alphabet_full_masked": req(3) + req(4) + typed("44") + ms(1000) + key(0x02),
        "fcn_layer": req(8) + key(fcn) + typed("28") + ms(1600) + typed("2") + key(fcn) + typed("66"),
        "menu_select": req(6) + key(select) + req(13) + key(select) + key(0x02),
        "factory_reset": req(8) + key(hold) + ms(11000) + key(hold_up) + ms(5000),
        "hold_too_short": key(hold) + ms(10000) + key(hold_up),
        "two_clients_r": bytes([4, 0]) + req(9) + key(fcn) + key(digits["#"]) + bytes([5, 0]) + key(select),
        "burst_power": bytes([6, 2, 0x53, 0x52, 0x51]) + ms(61000) + key(select)
                       + req(14) + ms(61000) + req(15) + req(17) + key(0x01),
    }


def main():
    targets = {
        "fuzz_requests": requests_seeds(),
        "fuzz_markup": markup_seeds(),
        "fuzz_bmp": bmp_seeds(),
        "fuzz_registry": registry_seeds(),
        "fuzz_keys": keys_seeds(),
    }
    for target, seeds in targets.items():
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
