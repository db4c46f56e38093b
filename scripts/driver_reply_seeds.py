#!/usr/bin/env python3
"""Writes the seeds of fuzz_driver_replies into fuzz/corpus/driver_replies: one input per step of
the target's program (and a few sequences), each with replies that let the step's requests
succeed. An input is a 16-bit little-endian program length, the program, then the replies
(fuzz/fuzz_driver_replies.cpp reads them). Run it again after changing the target's steps."""
import pathlib
import struct
import sys

OUT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "driver_replies"


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# Replies, as the target's Replies class reads them.
REAL_KEY = b"\x01"  # the handshake answered by the driver's own key
BUSY = b"\x02"


def ok(payload=b""):
    """A success whose payload is exactly `payload` (no longer than the room the request offers)."""
    return b"\x03" + le16(len(payload)) + payload


def status(value):
    return b"\x00" + le32(value)


# The start asks the driver for its GSS macros (until an empty one) and for the GSS exception
# limit: no macro, four exception rules.
LIMIT = ok(le32(7) + le32(4) + le32(0))
START = REAL_KEY + ok() + LIMIT
SUCCESSES = ok() * 48


def seed(program, replies=SUCCESSES, start=START):
    return le16(len(program)) + program + start + replies


def adapter(index, family, address, mask=0, gateway=b""):
    record = le32(index) + le32(6) + le32(family) + address.ljust(16, b"\0") + le32(mask) + bytes(4)
    return (record + gateway.ljust(16, b"\0")).ljust(126, b"\0")


def teredo_rule_args(rule_set, index, flags, path_length, teredo):
    """Step 31's arguments: flags as the target's teredoRule reads them (0x80: no driver flag,
    0x40: a drive without device)."""
    return bytes([rule_set, index, flags]) + le16(path_length) + bytes([1 if teredo else 0])


# Step numbers of the target's run().
IP, NIC, STATS_WALK, SESSION, VERSION, LOCATION, DUMP_RECORDS, DUMP, GETTERS, LIMITS = range(10)
APPLIST_GETTERS, APPLIST_ITEMS, NEIGHBOUR_LIST, POLLING, SHOW_RULE, DEL_RULE, DEL_RULE_SET = range(10, 17)
FIREWALL, EVENTS, PRE_LISTEN, APP_ANSWER, GSS_MACRO, GSS_RULE, ADAPTERS, APP_FILTER = range(17, 25)
SETTING_SETTERS, DEBUG_SETTERS, STATISTICS, APPLIST_SETTERS, NEIGHBOURS, ADD_RULE_SET = range(25, 31)
ADD_RULE_EX, DEL_RANGE, DEL_RANGE_EX, INTERNAL_DEL_RANGE_EX, DEL_TEREDO_WIN7 = range(31, 36)
LOAD_APPLIST, LOAD_FIREWALL_PATTERN, NO_REQUEST = range(36, 39)

SET_1 = 1  # ruleSet(): index 1 of {0, 1, 4, 0xFFFF}
SET_EMERGENCY = 3

SEEDS = {
    "ip_info": seed(bytes([IP])),
    "nic_info": seed(bytes([NIC])),
    "statistics_walk": seed(bytes([STATS_WALK])),
    "session_info": seed(bytes([SESSION])),
    "version": seed(bytes([VERSION])),
    "location": seed(bytes([LOCATION])),
    "dump_records": seed(bytes([DUMP_RECORDS])),
    "dump": seed(bytes([DUMP])),
    "getters": seed(bytes([GETTERS])),
    "limits": seed(bytes([LIMITS])),
    "applist_getters": seed(bytes([APPLIST_GETTERS])),
    "applist_items": seed(bytes([APPLIST_ITEMS]), ok(le32(2)) + ok(bytes(2 * 156)) + SUCCESSES),
    "neighbour_list": seed(bytes([NEIGHBOUR_LIST, 0]), ok(le32(1)) + ok(bytes(56)) + SUCCESSES),
    "polling": seed(bytes([POLLING]) + bytes(range(32))),
    "show_rule": seed(bytes([SHOW_RULE])),
    "del_rule": seed(bytes([DEL_RULE, 1, 1, 1])),
    "del_rule_set_helper": seed(bytes([DEL_RULE_SET, 0, 1])),
    "firewall_switch": seed(bytes([FIREWALL]), le16(6999) + SUCCESSES),
    "event_record": seed(bytes([EVENTS, 0, 0])),
    "event_gss": seed(bytes([EVENTS, 14, 2])),
    "event_intrusion": seed(bytes([EVENTS, 9, 1])),
    "pre_listen": seed(bytes([PRE_LISTEN]) + bytes(584)),
    "app_filter_answer": seed(bytes([APP_ANSWER]) + le32(1) + le32(2) + le32(1) + bytes(16) + bytes([16]) + bytes(range(16))),
    "gss_macro": seed(bytes([GSS_MACRO, 0])),
    "gss_macros_at_start": seed(bytes([GSS_RULE]), start=REAL_KEY + ok(b"HOSTS = 10.0.0.1, 10.2.0.0/16\0")
                                + ok(b"PORTS = 80, 443\0") + ok() + LIMIT),
    "gss_rule": seed(bytes([GSS_RULE])),
    "adapters_v4_v6": seed(bytes([ADAPTERS, 2])
                           + adapter(1, 2, bytes([10, 0, 0, 5][::-1]), 0xFFFFFF00, bytes([10, 0, 0, 1][::-1]))
                           + adapter(2, 23, bytes([0xFE, 0x80]) + bytes(13) + b"\x01")
                           + adapter(0, 2, b"")),
    "app_filter_on": seed(bytes([APP_FILTER, 1])),
    "app_filter_on_off": seed(bytes([APP_FILTER, 3])),
    "app_filter_timeout": seed(bytes([APP_FILTER, 2])),
    # The event registration's eight LWF replies and the switch-on succeed, the activation is busy.
    "app_filter_busy": seed(bytes([APP_FILTER, 1]), ok() * 9 + BUSY * 24),
    "setting_setters": seed(bytes([SETTING_SETTERS]) + le32(1) + le32(1) + le32(0)),
    "debug_setters": seed(bytes([DEBUG_SETTERS]) + le32(0x3F)),
    "statistics_switch": seed(bytes([STATISTICS])),
    "applist_setters": seed(bytes([APPLIST_SETTERS]) + le32(7) + bytes(range(20)) +
                            "app.exe".encode("utf-16-le").ljust(128, b"\0") + le32(1)),
    "neighbour_start": seed(bytes([NEIGHBOURS, 1]), ok() * 4 + ok(le32(1)) + ok(bytes(56)) + SUCCESSES),
    "neighbour_start_ex": seed(bytes([NEIGHBOURS, 0]), ok() + ok(le32(1)) + ok(bytes(56)) + SUCCESSES),
    # A rule set declared, an ACL rule with the FTP helper, then the range deleted, all in one run.
    "acl_rule_and_range": seed(bytes([ADD_RULE_SET, SET_1, 4]) + bytes([ADD_RULE_EX])
                               + teredo_rule_args(SET_1, 0, 0, 12, False) + bytes([DEL_RANGE, SET_1, 0, 7])),
    "emergency_rule": seed(bytes([ADD_RULE_SET, SET_EMERGENCY, 4]) + bytes([ADD_RULE_EX])
                           + teredo_rule_args(SET_EMERGENCY, 0, 0x80, 0, False)
                           + bytes([DEL_RANGE, SET_EMERGENCY, 0, 7])),
    "teredo_rule": seed(bytes([ADD_RULE_EX]) + teredo_rule_args(SET_1, 0, 0, 12, True)),
    "teredo_rule_no_device": seed(bytes([ADD_RULE_EX]) + teredo_rule_args(SET_1, 0, 0x40, 12, True)),
    "teredo_rule_long_path": seed(bytes([ADD_RULE_EX]) + teredo_rule_args(SET_1, 0, 0, 260, True)),
    "gss_range": seed(bytes([GSS_RULE, DEL_RANGE_EX, SET_1, 1, 7, 8])),
    "acl_range_ex": seed(bytes([DEL_RANGE_EX, SET_1, 0, 7, 4])),
    "internal_range_ex": seed(bytes([INTERNAL_DEL_RANGE_EX, SET_1, 1, 3, 8])),
    "teredo_delete_windows7": seed(bytes([DEL_TEREDO_WIN7, SET_1, 1]),
                                   ok() + ok(b"\x01" + bytes(7)) + SUCCESSES),
    "load_applist": seed(bytes([LOAD_APPLIST, 3]) + le32(0x15)),
    # None loaded, the two macros taken, the GSS rules above the exception limit, then unloaded
    # (the driver says version 5 is loaded).
    "load_firewall_pattern": seed(bytes([LOAD_FIREWALL_PATTERN, 2, 1]),
                                  ok() + ok() * 2 + LIMIT + ok() * 5 + ok(le32(1) + le32(5) + le32(0)) + LIMIT
                                  + SUCCESSES),
    "no_request": seed(bytes([NO_REQUEST]) + le32(3) + bytes([2]) + le16(1) + le16(2) + bytes([4])),
}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (OUT / name).write_bytes(data)
    print(f"{len(SEEDS)} seeds in {OUT}", file=sys.stderr)


if __name__ == "__main__":
    main()
