#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/).

Each seed is a well-formed input in the target's own format (see the head
comment of each *_fuzz.cpp): the built configuration blocks, a few stored
settings, a device that answers like the TESSARIL interface, and a client's
usual calls. The fuzzer mutates from there. Run it after changing an input
format:  python3 fuzz/make_seeds.py
"""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))


def guid(text):
    return uuid.UUID(text).bytes_le


KSINTERFACESETID_STANDARD = guid("1A8766A0-62CE-11CF-A5D6-28DB04C10000")
KSMEDIUMSETID_STANDARD = guid("4747B320-62CE-11CF-A5D6-28DB04C10000")
KSDATAFORMAT_TYPE_AUDIO = guid("73647561-0000-0010-8000-00AA00389B71")
KSDATAFORMAT_SUBTYPE_PCM = guid("00000001-0000-0010-8000-00AA00389B71")
KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = guid("05589F81-C356-11CE-BF01-00AA0055595A")
KSNODETYPE_ADC = guid("4D837FE0-C555-11D0-8A2B-00A0C9255AC1")
KSNODETYPE_DAC = guid("507AE360-C554-11D0-8A2B-00A0C9255AC1")
KSNODETYPE_HDMI = guid("D1B9CC2A-F519-417F-91C9-55FA65481001")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- configuration block ---------------------------------------------------

def block(hid, oem, cls, lim=-1, lom=-1, bsk=2, dfl=0, ins=0, bsz=256, cpl=1200):
    out = b"oEmCoNfG"
    out += b"$HID" + struct.pack("<I", 264) + hid.encode().ljust(260, b"\0")
    out += b"$OEM" + struct.pack("<I", 264) + oem.encode().ljust(260, b"\0")
    for tag, fmt, value in (("$LIS", "<I", 0), ("$LOS", "<I", 0), ("$LIM", "<i", lim), ("$LOM", "<i", lom),
                            ("$BSK", "<I", bsk), ("$DFL", "<I", dfl), ("$INS", "<I", ins), ("$BSZ", "<I", bsz),
                            ("$CPL", "<I", cpl)):
        out += tag.encode() + struct.pack("<I", 8) + struct.pack(fmt, value)
    out += b"$CLS" + struct.pack("<I", 42) + cls.encode().ljust(38, b"\0")[:38]
    out += b"\0\0\0\0"
    assert len(out) == 702
    return out


def config_block_seeds():
    write("config_block", "tessaril", block("USB\\VID_4446&PID_0001", "Corvane ASIO TESSARIL",
                                           "{3B044C5C-8A96-4F5F-993B-33254E117467}"))
    write("config_block", "pardolin", block("USB\\VID_200C&PID_1002&REV_0100&MI_00", "CorvaneAsioPardolin",
                                           "{DF83B1FC-6DE1-4072-B97B-C80B98AB62CF}"))
    write("config_block", "every-device", block("", "Corvane ASIO Every Device Studio Edition 2",
                                               "{3b044c5c-8a96-4f5f-993b-33254e117467}", lim=10, lom=0, ins=1,
                                               dfl=0x61000, cpl=1000))
    write("config_block", "wildcard", block("USB\\VID_****&PID_000*", "Lumbrel", "{00000000-0000-0000-0000-0}",
                                           bsk=0, bsz=0, cpl=1100))


# --- settings ---------------------------------------------------------------

REG_SZ, REG_BINARY, REG_DWORD, REG_QWORD = 1, 3, 4, 11
NAMES = ["Flags", "SampleRate", "WndPos", "KernelBuffers", "BufferPosition", "LtcyIn", "LtcyOut", "BufferSize"]


def text(data):
    assert len(data) < 255
    return bytes([len(data)]) + data


def entry(key, name, type_, data, flags=0):
    return bytes([key, NAMES.index(name)]) + struct.pack("<I", type_) + text(data) + bytes([flags])


def settings_seeds():
    dword = lambda v: struct.pack("<I", v)
    write("settings", "usual", b"\0" + entry(0, "SampleRate", REG_DWORD, dword(48000))
          + entry(1, "BufferSize", REG_DWORD, dword(512)) + entry(1, "Flags", REG_DWORD, dword(0x80000000))
          + entry(2, "Flags", REG_DWORD, dword(0x80000000)) + entry(3, "Flags", REG_DWORD, dword(0xF0080000)))
    write("settings", "odd-types", b"\0" + entry(1, "BufferSize", REG_SZ, b"512\0")
          + entry(1, "KernelBuffers", REG_BINARY, b"\x01\x02") + entry(1, "LtcyIn", REG_QWORD, b"\xff" * 8)
          + entry(0, "WndPos", REG_DWORD, dword(0xFFF00010)) + entry(0, "Flags", REG_DWORD, b"", 1))
    write("settings", "config-tool", b"\x01" + entry(9, "BufferSize", REG_DWORD, dword(0))
          + entry(10, "KernelBuffers", REG_DWORD, dword(0xFFFFFFFF)) + entry(0, "SampleRate", REG_DWORD, dword(0), 2))


# --- kernel-streaming device -------------------------------------------------

PIN, TOPOLOGY = 0, 1


def answer(set_, id_, data, pin=0xFF, filter_=0xFF, mode=1, uses=0, lie=0):
    return bytes([set_, id_, pin, filter_, mode, uses]) + struct.pack("<HH", lie, len(data)) + data


def multiple(items):
    body = b"".join(items)
    return struct.pack("<II", 8 + len(body), len(items)) + body


def identifier(set_guid, id_):
    return set_guid + struct.pack("<II", id_, 0)


def data_range(channels, min_bits, max_bits, min_rate, max_rate, sub=KSDATAFORMAT_SUBTYPE_PCM):
    return (struct.pack("<IIII", 88, 0, 0, 0) + KSDATAFORMAT_TYPE_AUDIO + sub + KSDATAFORMAT_SPECIFIER_WAVEFORMATEX
            + struct.pack("<IIIII", channels, min_bits, max_bits, min_rate, max_rate) + b"\0" * 4)   # 8-byte aligned: 88


def preferred_format(channels, bits, rate):
    block_align = channels * bits // 8
    wave = struct.pack("<HHIIHHH", 0xFFFE, channels, rate, rate * block_align, block_align, bits, 22)
    wave += struct.pack("<HI", bits, (1 << channels) - 1) + KSDATAFORMAT_SUBTYPE_PCM
    return (struct.pack("<IIII", 104, 0, 0, 0) + KSDATAFORMAT_TYPE_AUDIO + KSDATAFORMAT_SUBTYPE_PCM
            + KSDATAFORMAT_SPECIFIER_WAVEFORMATEX + wave)


def ks_text(data):
    return text(data.encode())


def device_part(flags, names, filters):
    out = bytes([flags]) + ks_text("&REV_0202&MI_00") + ks_text("USB\\VID_4446&PID_0001")
    out += bytes([len(filters) - 1])
    for n in names:
        out += ks_text(n)
    out += ks_text("") * (8 - len(names))
    for filter_flags, friendly in filters:
        out += bytes([filter_flags]) + ks_text(friendly)
    return out


def streaming_pin_answers(pin, dataflow, ranges, topology=None):
    out = [
        answer(PIN, 7, struct.pack("<I", 1), pin=pin),                           # communication: sink
        answer(PIN, 8, struct.pack("<II", 1, 0), pin=pin),                       # global instances
        answer(PIN, 5, multiple([identifier(KSINTERFACESETID_STANDARD, 0)]), pin=pin),
        answer(PIN, 6, multiple([identifier(KSMEDIUMSETID_STANDARD, 0)]), pin=pin),
        answer(PIN, 2, struct.pack("<I", dataflow), pin=pin),
        answer(PIN, 3, multiple(ranges), pin=pin),
        answer(PIN, 4, preferred_format(2, 24, 48000), pin=pin),                 # data intersection
    ]
    return out


def ks_device_seeds():
    names = ["Corvane TESSARIL", "USB Audio Device", "Corvane", "usbaudio", "USB", "Port_#0001.Hub_#0004"]
    two_pins = [answer(PIN, 1, struct.pack("<I", 2)),
                answer(TOPOLOGY, 1, multiple([KSNODETYPE_ADC, KSNODETYPE_DAC]))]
    two_pins += streaming_pin_answers(0, 1, [data_range(2, 16, 24, 44100, 96000)])
    two_pins += streaming_pin_answers(1, 2, [data_range(2, 16, 16, 8000, 48000), data_range(2, 16, 24, 44100, 96000)])
    seed = device_part(0x01, names, [(0x03, "TESSARIL Wave")]) + bytes([len(two_pins)]) + b"".join(two_pins)
    write("ks_device", "tessaril", seed)

    # Two filters: an HDMI-only one first, then a WaveRT render filter whose
    # pin streams looped, with a data intersection that answers rate 0 first.
    answers = [answer(PIN, 1, struct.pack("<I", 1)),
               answer(TOPOLOGY, 1, multiple([KSNODETYPE_HDMI]), filter_=0),
               answer(TOPOLOGY, 1, multiple([KSNODETYPE_DAC]), filter_=1),
               answer(PIN, 7, struct.pack("<I", 3)),
               answer(PIN, 0, struct.pack("<II", 2, 0)),
               answer(PIN, 5, multiple([identifier(KSINTERFACESETID_STANDARD, 1)])),
               answer(PIN, 6, multiple([identifier(KSMEDIUMSETID_STANDARD, 0)])),
               answer(PIN, 2, struct.pack("<I", 1)),
               answer(PIN, 3, multiple([data_range(8, 16, 32, 44100, 192000), data_range(0xFFFFFFFF, 16, 16, 8000, 48000)])),
               answer(PIN, 4, preferred_format(8, 32, 0), uses=1),
               answer(PIN, 4, preferred_format(8, 32, 48000))]
    seed = device_part(0x09, ["High Definition Audio Device (WDM) Microsoft UAA Bus Driver", "", "Generic", "HdAudAddService", "PCI", "7"],
                       [(0x03, "HDMI Output"), (0x05, "Speakers")]) + bytes([len(answers)]) + b"".join(answers)
    write("ks_device", "hda-waveRT", seed)

    # Sizes that lie, byte counts beyond the buffer, requests left pending.
    answers = [answer(PIN, 1, struct.pack("<I", 1)),
               answer(TOPOLOGY, 1, multiple([KSNODETYPE_ADC]), mode=2, lie=4000),
               answer(PIN, 7, struct.pack("<I", 1)),
               answer(PIN, 8, b"", mode=0),
               answer(PIN, 0, struct.pack("<II", 1, 0), mode=3, lie=8),
               answer(PIN, 5, multiple([identifier(KSINTERFACESETID_STANDARD, 0)]), mode=4),
               answer(PIN, 6, multiple([identifier(KSMEDIUMSETID_STANDARD, 0)])),
               answer(PIN, 2, struct.pack("<I", 2)),
               answer(PIN, 3, multiple([data_range(2, 16, 24, 44100, 48000)]), mode=2, lie=16),
               answer(PIN, 4, preferred_format(2, 24, 48000)[:90])]
    seed = device_part(0x11, names, [(0x02, "Broken")]) + bytes([len(answers)]) + b"".join(answers)
    write("ks_device", "misbehaving", seed)


# --- control interface --------------------------------------------------------

def call(method, prop, device=0, filter_=0, pin=0, size=4, value=b"\0" * 8):
    return bytes([method, 0, prop, device, filter_, pin, size]) + value.ljust(8, b"\0")


def control_interface_seeds():
    dword = lambda v: struct.pack("<I", v).ljust(8, b"\0")
    write("control_interface", "client",
          call(0, 0) + call(1, 0) + call(3, 11) + call(4, 11, value=dword(512)) + call(5, 0, filter_=0)
          + call(7, 0, pin=0) + call(8, 0, pin=1, value=dword(0x80200000)) + call(2, 1) + call(1, 0)
          + call(3, 1, size=8) + call(6, 1, size=8) + call(9, 2) + call(1, 0) + call(9, 1) + call(1, 0))
    write("control_interface", "bad-arguments",
          call(3, 14) + call(3, 0, size=2) + call(3, 0, device=5) + call(0x83, 0) + call(4, 12, value=dword(0))
          + call(8, 6, pin=3) + call(7, 5, device=1, filter_=1, pin=1, size=11))


# --- WaveRT replies ----------------------------------------------------------

def rt_reply(mode=0, returned=0xFF, a=0, b=0, c=0):
    return bytes([mode, returned]) + struct.pack("<III", a, b, c)


def rt_reply_seeds():
    grant_exact = 32768   # granted = requested + (a % 65536) - 32768
    replies = [rt_reply(),                                   # id 0: never asked
               rt_reply(a=grant_exact),                      # buffer
               rt_reply(a=384, b=10, c=20),                  # hardware latency: FIFO 384 bytes
               rt_reply(a=3, b=4096),                        # position register: offset 24, value 4096
               rt_reply(mode=1),                             # clock register: never asked
               rt_reply(a=grant_exact),                      # buffer with notification
               rt_reply(),                                   # register the event
               rt_reply(),                                   # unregister it
               rt_reply(a=0, b=2048)]                        # audio position
    # Event mode: render, notification asked, 48 kHz stream at its own rate,
    # 8-byte frames, 256-frame buffers, no standard pins.
    setup = bytes([0, 0x03, 1, 1, 8]) + struct.pack("<H", 256)
    write("rt_reply", "event-mode", setup + b"".join(replies))
    # Polled mode (no notification asked), no position register (the audio
    # position answers), a grant 100 bytes short.
    replies[1] = rt_reply(a=grant_exact - 100, b=1)
    replies[3] = rt_reply(mode=1)
    setup = bytes([0, 0x01, 0, 0]) + struct.pack("<I", 48000) + bytes([6]) + struct.pack("<H", 100)
    write("rt_reply", "polled-mode", setup + b"".join(replies))


def asio_host_seeds():
    """A host's usual session, and one that misbehaves (see asio_host_fuzz.cpp)."""
    def rate(value):
        return bytes([0x80]) + struct.pack("<d", value)
    # init; createBuffers of 2 outputs and 2 inputs at 256 frames; queries;
    # rate changes; outputReady; dispose; close.
    usual = (bytes([1])                                   # the interface plugged
             + bytes([0])                                 # init
             + bytes([7])                                 # channels, latencies, buffer sizes
             + bytes([1, 4, 0, 0, 1, 0, 0, 1, 1, 1, 32, 0])   # createBuffers
             + bytes([3, 1, 1]) + bytes([3, 0, 0])        # channel infos
             + bytes([4]) + rate(48000.0) + bytes([5]) + rate(44100.0)
             + bytes([6, 1]) + bytes([8]) + struct.pack("<I", 5)
             + bytes([9]) + bytes([10]) + struct.pack("<II", 0, 0)
             + bytes([2]) + bytes([11]))
    write("asio_host", "usual", usual)
    odd = (bytes([0])                                      # no interface
           + bytes([1, 3, 0xF0]) + struct.pack("<I", 0x80000000) + bytes([1, 1, 0, 2, 0])
           + bytes([0xFF]) + struct.pack("<I", 0)            # buffer size 0
           + bytes([1, 0xF0]) + struct.pack("<I", 0x7FFFFFFF) + bytes([0, 0])
           + bytes([3, 0xF1]) + struct.pack("<I", 0xFFFFFFFF) + bytes([1])
           + bytes([5]) + rate(float("nan")) + bytes([5]) + rate(4294967296.0 + 44100.0)
           + bytes([6, 0]) + bytes([6, 0xFF]) + bytes([8]) + struct.pack("<I", 0xFFFFFFFF)
           + bytes([0]) + bytes([11]) + bytes([1, 2, 0, 0, 0, 1, 0xF0, 0]))
    write("asio_host", "misbehaving", odd)


if __name__ == "__main__":
    asio_host_seeds()
    rt_reply_seeds()
    config_block_seeds()
    settings_seeds()
    ks_device_seeds()
    control_interface_seeds()
