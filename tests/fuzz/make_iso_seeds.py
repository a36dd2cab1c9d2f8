#!/usr/bin/env python3
"""Writes the seed images of fuzz_iso: ISO 9660 volumes from block 16 on
(the fuzz target puts the 16 blocks of system area in front), small enough
to commit. Run from the repository root."""
import os
import struct

BLOCK = 2048
OUT = os.path.join(os.path.dirname(__file__), "corpus", "fuzz_iso")


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def vd(kind, root_lba=0, root_size=0):
    b = bytearray(BLOCK)
    b[0] = kind
    b[1:6] = b"CD001"
    b[6] = 1
    b[156] = 34
    b[158:166] = both32(root_lba)
    b[166:174] = both32(root_size)
    b[156 + 25] = 2
    b[156 + 32] = 1
    return bytes(b)


def rec(ident, lba, size, flags=0, su=b""):
    n = 33 + len(ident) + (1 if len(ident) % 2 == 0 else 0) + len(su)
    r = bytearray(n)
    r[0] = n
    r[2:10] = both32(lba)
    r[10:18] = both32(size)
    r[25] = flags
    r[32] = len(ident)
    r[33:33 + len(ident)] = ident
    r[n - len(su):] = su
    return bytes(r)


def nm(piece, flags=0):
    return b"NM" + bytes([5 + len(piece), 1, flags]) + piece


def ce(block, off, length):
    return b"CE" + bytes([28, 1]) + both32(block) + both32(off) + both32(length)


def dots(self_lba, parent):
    return rec(b"\0", self_lba, BLOCK, 2) + rec(b"\1", parent, BLOCK, 2)


def directory(records):
    d = bytearray()
    for r in records:
        used = len(d) % BLOCK
        if used + len(r) > BLOCK:
            d += bytes(BLOCK - used)
        d += r
    d += bytes((BLOCK - len(d) % BLOCK) % BLOCK)
    return bytes(d)


def image(blocks):
    """blocks: {absolute block number >= 16: bytes}"""
    end = max(b * BLOCK + len(data) for b, data in blocks.items())
    img = bytearray(end - 16 * BLOCK)
    for b, data in blocks.items():
        o = (b - 16) * BLOCK
        img[o:o + len(data)] = data
    return bytes(img)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


os.makedirs(OUT, exist_ok=True)

# A Rock Ridge boot image: /boot, /live (multi-extent squashfs), /pxe with a
# name continued in a CE area, /EFI/BOOT/BOOTX64.EFI.
rr_root = directory([dots(19, 19),
                     rec(b"BOOT", 20, BLOCK, 2, nm(b"boot")),
                     rec(b"LIVE", 21, BLOCK, 2, nm(b"live")),
                     rec(b"PXE", 22, BLOCK, 2, nm(b"pxe")),
                     rec(b"EFI", 23, BLOCK, 2)])
write("rock_ridge.iso", image({
    16: vd(1, 19, BLOCK), 17: vd(2, 19, BLOCK), 18: vd(255),
    19: rr_root,
    20: directory([dots(20, 19), rec(b"VMLINUZ.;1", 25, 8, 0, nm(b"vmlinuz")),
                   rec(b"INITRD.IMG;1", 25, 6, 0, nm(b"initrd.img"))]),
    21: directory([dots(21, 19),
                   rec(b"FILESYST.SQU;1", 25, 100, 0x80, nm(b"filesys", 1) + nm(b"tem.squashfs")),
                   rec(b"FILESYST.SQU;1", 25, 50, 0)]),
    22: directory([dots(22, 19), rec(b"VERSION.TXT;1", 25, 4, 0, nm(b"ver", 1) + ce(25, 100, 20)),
                   rec(b"BOOTX64.EFI;1", 25, 3, 0, nm(b"bootx64.efi"))]),
    23: directory([dots(23, 19), rec(b"BOOT", 24, BLOCK, 2)]),
    24: directory([dots(24, 23), rec(b"BOOTX64.EFI;1", 25, 5)]),
    25: b"vmlinuz\n" + bytes(92) + nm(b"sion.txt") + bytes(7),
}))

# Plain ISO 9660 names with padding to the next block, a record length that
# ends the walk, and a CE chain that points back at itself.
loop = nm(b"x") + ce(21, 0, 41)
write("plain.iso", image({
    16: vd(1, 18, 2 * BLOCK), 17: vd(255),
    18: dots(18, 18) + rec(b"VMLINUZ.;1", 22, 5) + rec(b"A..;1", 22, 1) + rec(b"LOOP;1", 22, 1, 0, ce(21, 0, 41)),
    19: rec(b"PXE", 20, BLOCK, 2) + bytes([33]) + bytes(32) + rec(b"HIDDEN;1", 22, 1),
    20: directory([dots(20, 18), rec(b"LPXELINU.0;1", 22, 3000)]),
    21: loop,
    22: b"kernel",
}))
