#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Each seed is a small input that reaches one path worth mutating from; the
layouts are described at the top of service_loop_fuzz.cpp and
write_back_fuzz.cpp. Run it again after changing a layout:
    python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- service_loop: memory byte, key count, keys, link stream ---------------

UNLIMITED = 0xFF


def loop_input(stream, keys=(), memory=UNLIMITED):
    head = bytes([memory, len(keys)])
    for offset, key in keys:
        head += struct.pack("<HB", offset, key)
    return head + stream


def read(sector):
    return b"R" + struct.pack("<H", sector)


def write(sector, data, trailer=0x00, mark=0xFF):
    assert len(data) == 128
    return b"W" + struct.pack("<H", sector) + data + bytes([trailer, mark])


def pattern(seed):
    return bytes((seed * 31 + i) & 0xFF for i in range(128))


SERVICE_LOOP = {
    "read_system_sectors": loop_input(read(0) + read(12) + read(43)),
    "write_then_read_data": loop_input(write(44, pattern(1), 0x5A) + read(44) + read(45)),
    "refused_write_mark": loop_input(write(12, pattern(2), 0x5A, 0xFE) + read(12) + read(13)),
    "ignored_bytes": loop_input(b"rwd\x00\x04" + read(0)),
    "stray_runs": loop_input(bytes(15) + read(0) + b"\x55" * 40 + read(1) + bytes(16)),
    "halt_leaves_rest_unread": loop_input(read(1) + b"D" + read(2)),
    "keys_and_ctrl_d": loop_input(read(0) + read(1), keys=[(0, ord("x")), (3, 0x04)]),
    "key_during_request": loop_input(read(44) + read(45), keys=[(1, ord("a")), (2, 0x04)]),
    "out_of_memory": loop_input(read(44) + write(45, pattern(3)) + read(46) + read(47), memory=2),
    "out_of_range_sectors": loop_input(
        read(1024) + write(0xFFFF, pattern(4)) + read(0xFFFF) + read(1023) + write(1023, pattern(5)) + read(1023)
    ),
    "request_cut_off": loop_input(read(3) + write(50, pattern(6))[:60]),
    "rewrite_fat": loop_input(write(0, b"\xF0\xFF\xFF" + bytes(125)) + read(0) + write(0, bytes(128)) + read(0)),
}

# ---- write_back: capacity byte, then operations ----------------------------

ENTRY, FILE, CHAIN, LINK, BLOCK, HOST, RAW = range(7)
EXISTING, REFUSED, FAIL_CREATE, FAIL_WRITE, FAIL_SYNC, FAIL_CLOSE, FAIL_RENAME, FAIL_SYNC_DIR = range(8)
NO_LIMIT = 0xFF


def file_entry(k, first, size):
    return bytes([FILE, k]) + struct.pack("<H", first) + struct.pack("<I", size)[:3]


def chain(first, count, end=0xFF0):
    return bytes([CHAIN]) + struct.pack("<HBH", first, count, end)


def link(n, value):
    return bytes([LINK]) + struct.pack("<HH", n, value)


def block(cluster, seed):
    return bytes([BLOCK]) + struct.pack("<HB", cluster, seed)


def host(k, what):
    return bytes([HOST, k, what])


def entry(k, name, ext, attr=0x20, first=0, size=0):
    raw = name.ljust(8, b" ") + ext.ljust(3, b" ") + bytes([attr]) + bytes(14)
    raw += struct.pack("<H", first) + struct.pack("<I", size)
    assert len(raw) == 32
    return bytes([ENTRY, k]) + raw


def raw(offset, data):
    return bytes([RAW]) + struct.pack("<HB", offset, len(data)) + data


def wb_input(*ops, capacity=NO_LIMIT):
    return bytes([capacity]) + b"".join(ops)


WRITE_BACK = {
    "three_clusters_300_bytes": wb_input(file_entry(0, 5, 300), chain(5, 3)),
    "size_past_chain_end": wb_input(file_entry(1, 10, 1000), chain(10, 2)),
    "chain_longer_than_size": wb_input(file_entry(2, 12, 256), chain(12, 3)),
    "client_order_5_9_7": wb_input(
        block(5, 1), block(9, 2), block(7, 3), link(5, 9), link(9, 7), link(7, 0xFF0), file_entry(2, 5, 384)
    ),
    "ends_at_ff8": wb_input(chain(20, 2, 0xFF8), file_entry(3, 20, 300)),
    "chain_loops": wb_input(chain(30, 2, 30), file_entry(4, 30, 1000)),
    "link_out_of_range": wb_input(chain(40, 1, 1000), file_entry(5, 40, 500), file_entry(6, 0, 0)),
    "missing_block": wb_input(block(50, 9), link(50, 51), link(51, 0xFF0), file_entry(7, 50, 256)),
    "names": wb_input(
        chain(5, 1),
        entry(0, b"A/B", b"TXT", first=5, size=10),
        entry(1, b"C:D", b"", first=5, size=10),
        entry(2, b"E\\F", b"X", first=5, size=10),
        entry(3, b"\xE5DEL", b"TXT", first=5, size=10),
        entry(5, b"RO", b"TXT", attr=0x21, first=5, size=10),
        entry(6, b"ARC", b"", attr=0x30, first=5, size=10),
        entry(4, b"HIGH", b"", attr=0xA0, first=5, size=10),
        entry(7, b"A BCDEF", b"X", first=5, size=10),
        entry(8, b"\x05ab", b"t x", first=5, size=10),
        entry(9, b"README", b"", first=5, size=0),
    ),
    "host_faults": wb_input(
        chain(60, 1),
        *(file_entry(k, 60, 100) for k in range(8)),
        host(0, EXISTING), host(1, REFUSED), host(2, FAIL_CREATE), host(3, FAIL_WRITE),
        host(4, FAIL_SYNC), host(5, FAIL_CLOSE), host(6, FAIL_RENAME), host(7, FAIL_SYNC_DIR),
    ),
    "host_disk_full": wb_input(chain(70, 2), file_entry(0, 70, 150), file_entry(1, 70, 150), capacity=3),
    "same_name_twice": wb_input(
        chain(80, 1), chain(90, 2),
        entry(0, b"TWICE", b"TXT", first=80, size=50),
        entry(1, b"TWICE", b"TXT", first=90, size=200),
    ),
    "damaged_beside_existing": wb_input(
        chain(100, 1, 101),
        entry(0, b"REPORT", b"TXT", first=102, size=1300),
        entry(1, b"REPORT", b"TXT", first=100, size=300),
        entry(2, b"NOEXT", b"", first=100, size=300),
        entry(3, b"NOEXT", b"", first=100, size=300),
        host(0, EXISTING), host(2, REFUSED),
    ),
    "control_bytes_in_names": wb_input(
        chain(5, 1),
        entry(0, b"\x1b[2J", b"TXT", first=5, size=10),
        entry(1, b"X\rdone", b"", first=5, size=10),
        entry(2, b"\x9b31m", b"TXT", first=5, size=10),
        entry(3, b"A\x05", b"\x7f", first=5, size=10),
        entry(4, b"\x05\x80\x9f", b"\xa0", first=5, size=10),
    ),
    "fat_and_entry_as_raw_bytes": wb_input(
        block(2, 4), block(3, 5), block(4, 6),
        raw(0, b"\xF0\xFF\xFF\x03\x40\x00\xF0\x0F"),
        raw(1536, b"RAW     BIN\x20" + bytes(14) + b"\x02\x00\x00\x01\x00\xFF"),
    ),
}


def write_corpus(name, seeds):
    directory = os.path.join(HERE, "corpus", name)
    os.makedirs(directory, exist_ok=True)
    for old in os.listdir(directory):
        os.remove(os.path.join(directory, old))
    for seed_name, data in seeds.items():
        with open(os.path.join(directory, seed_name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write_corpus("service_loop", SERVICE_LOOP)
    write_corpus("write_back", WRITE_BACK)
