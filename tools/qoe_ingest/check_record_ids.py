#!/usr/bin/env python3
"""Recomputes the record id of every record in QoE batch files, as the ingest service does.

Usage: check_record_ids.py CHANNEL BATCH.json [BATCH.json ...]
Prints one line per mismatch and exits 1 when any record id differs; prints the number of records
checked and exits 0 otherwise.
"""
import hashlib
import json
import struct
import sys
import unicodedata


def text_item(data: bytes) -> bytes:
    return b"\x01" + struct.pack(">I", len(data)) + data


def peer_id(record):
    value = record.get("peerUserId")
    if not isinstance(value, str):
        return None
    raw = value.encode("utf-8", "surrogatepass")
    start, end = 0, len(raw)
    while start < end and raw[start] <= 0x20:
        start += 1
    while end > start and raw[end - 1] <= 0x20:
        end -= 1
    if start == end:
        return None
    trimmed = raw[start:end]
    if all(b < 0x80 for b in trimmed):
        return trimmed
    try:
        return unicodedata.normalize("NFC", trimmed.decode("utf-8")).encode("utf-8")
    except UnicodeDecodeError:
        return trimmed


def record_id(channel: str, app_package: str, record) -> str:
    data = b"qoe-record-v2"
    data += text_item(channel.encode("utf-8"))
    data += text_item(app_package.encode("utf-8"))
    data += text_item(record["sessionId"].encode("utf-8"))
    peer = peer_id(record)
    data += text_item(peer) if peer is not None else b"\x00"
    data += struct.pack(">I", record["seq"])
    data += text_item(record["type"].lower().encode("utf-8"))
    return hashlib.sha256(data).hexdigest()


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    channel = argv[1]
    checked = 0
    bad = 0
    for path in argv[2:]:
        with open(path, "rb") as handle:
            batch = json.loads(handle.read().decode("utf-8"))
        for record in batch["events"]:
            checked += 1
            expected = record_id(channel, batch["appPackage"], record)
            if record.get("recordId") != expected:
                bad += 1
                print(f"{path}: seq {record.get('seq')} of {record.get('sessionId')}: "
                      f"recordId {record.get('recordId')} expected {expected}")
    if bad:
        return 1
    print(f"checked {checked} records")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
