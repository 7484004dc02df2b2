#!/usr/bin/env python3
"""Writes the seed corpus: short, legal host sessions in the byte format that
fuzz_host.cpp decodes, one directory per fuzz target. Run from anywhere; the
files land in fuzz/corpus/<target>/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Indices into kSpecialFloats of fuzz_host.cpp.
ZERO, ONE, HALF, QUARTER, NEAR_ONE, TENTH, RATE_44100, RATE_48000, NAN, INF = (
    0, 2, 4, 6, 7, 33, 34, 35, 23, 25)

# Operation kinds (the low four bits of an operation byte).
RATE, BLOCK, OPEN, CLOSE, EVENT, PROCESS, RESUME, ANSWERS, QUERY, CREATE = (
    0, 1, 2, 3, 4, 7, 11, 12, 13, 15)


def u8(v):
    return struct.pack('<B', v & 0xFF)


def u16(v):
    return struct.pack('<H', v & 0xFFFF)


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def f32(v):
    return struct.pack('<f', v)


def op(kind, instance=0):
    return u8(kind | (instance << 4))


def create(callback=True, seed=0):
    return op(CREATE) + u8(1 if callback else 0) + u8(seed)


def rate(special, instance=0):
    return op(RATE, instance) + u8(1) + u8(special) + u32(0)


def block(frames, instance=0):
    # AnyInt: a pick of 200 or above reads a full 32-bit value.
    return op(BLOCK, instance) + u8(255) + u32(frames) + u8(1) + u8(ZERO)


def open_(clock=None, pin_count_pick=0, instance=0):
    head = u8(1) + u32(clock) if clock is not None else u8(0)
    return op(OPEN, instance) + head + u8(pin_count_pick)


def pin_event(ahead, pin, status, special=None, bits=0, instance=0):
    stamp = u8(0) + u16(ahead)
    value = u8(0) + u8(special) if special is not None else u8(1) + u32(bits)
    return (op(EVENT, instance) + stamp + u32(0) + u8(0) + u8(pin) + u8(status) + value)


def message(ahead, value, instance=0):
    stamp = u8(0) + u16(ahead)
    # Kind 4 is a message; an odd choice byte picks from the target's list.
    return (op(EVENT, instance) + stamp + u32(0) + u8(4) + u32(value) + u8(1) +
            u32(0) + u32(0))


def block_frames(frames):
    # BlockFrames: a pick under 192 reads a short length, under 252 a medium one.
    if frames <= 32:
        return u8(0) + u8(frames - 1)
    if frames <= 256:
        return u8(192) + u16(frames - 1)
    return u8(252) + u16(frames - 1)


def process(frames, inputs, offset=0, revision=1, instance=0):
    data = op(PROCESS, instance) + block_frames(frames)
    if revision == 1:
        data += u8(255)
    data += u8(1) + u16(offset) if offset else u8(0)
    for fill in inputs:
        data += fill
    return data


def constant(special):
    return u8(1) + u8(special)


def ramp(start, step):
    return u8(5) + u8(start) + u8(step)


def samples(values):
    return u8(3) + b''.join(f32(v) for v in values)


def resume(ahead, instance=0):
    return op(RESUME, instance) + u8(1) + u16(ahead)


def query(what, instance=0):
    return op(QUERY, instance) + u8(what) + u8(0)


def session(n_inputs, revision, pins):
    """Sessions that every target shares; pins names the target's pins."""
    silent = [constant(ZERO)] * n_inputs
    moving = [ramp(QUARTER, TENTH)] + [constant(QUARTER)] * (n_inputs - 1)
    seeds = {}
    seeds['open-and-render'] = (
        create() + rate(RATE_44100) + block(64) + open_() +
        process(64, silent, revision=revision) + process(64, moving, revision=revision))
    seeds['events-inside-blocks'] = (
        create() + open_(clock=1000) +
        pin_event(10, pins['first'], 2) + pin_event(40, pins['last'], 1, special=HALF) +
        process(64, moving, revision=revision) + pin_event(3, pins['first'], 0) +
        process(32, moving, offset=7, revision=revision))
    seeds['resume-and-queries'] = (
        create() + open_() + query(0) + query(1) + query(2) + query(3) + query(4) +
        process(128, moving, revision=revision) + resume(500) +
        process(16, silent, revision=revision))
    seeds['two-instances'] = (
        create() + create(seed=3) + open_(instance=0) + open_(instance=1) +
        process(48, moving, revision=revision, instance=1) +
        process(48, silent, revision=revision, instance=0) + op(CLOSE, 1) + u8(0))
    seeds['odd-values'] = (
        create() + rate(NAN) + open_() +
        process(17, [constant(INF)] + [constant(NAN)] * (n_inputs - 1), revision=revision) +
        process(9, [samples([1e-45, -0.0, 3.4e38, -3.4e38, 1e30, 0.5, -0.5, 1.0, 0.0])] * n_inputs,
                revision=revision))
    return seeds


TARGETS = {
    # n_inputs: audio inputs in pin order; pins: a streaming input and the last pin.
    'delay': (4, 1, {'first': 1, 'last': 5}),
    'waveshaper': (3, 2, {'first': 0, 'last': 2}),
    'probe_r1': (1, 1, {'first': 0, 'last': 8}),
    'probe_r2': (1, 2, {'first': 0, 'last': 8}),
}


def main():
    for target, (n_inputs, revision, pins) in TARGETS.items():
        directory = os.path.join(HERE, 'corpus', target)
        os.makedirs(directory, exist_ok=True)
        seeds = session(n_inputs, revision, pins)
        if target == 'delay':
            seeds['echoes'] = (
                create() + rate(RATE_44100) + open_() +
                pin_event(0, 5, 0, special=QUARTER) +
                process(512, [samples([1.0] + [0.0] * 15), constant(ZERO), constant(HALF),
                              constant(HALF)], revision=1))
        if target.startswith('probe'):
            seeds['messages'] = (
                create() + open_() + message(5, 1) + message(9, 3) + message(12, 4) +
                process(64, [constant(ONE)], revision=revision))
        for name, data in seeds.items():
            with open(os.path.join(directory, 'seed-' + name), 'wb') as out:
                out.write(data)


if __name__ == '__main__':
    main()
