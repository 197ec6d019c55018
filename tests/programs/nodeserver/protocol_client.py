#!/usr/bin/env python3
"""A node hub client written from docs/PROTOCOL.md alone, and an end-to-end test of nodeserver.

    python3 protocol_client.py --nodeserver PATH

starts PATH on a free port, runs a scenario with two clients (a publisher and a watcher) and
checks every answer exactly; exit status 0 when all of it held. Read it as an example: the first
half is the whole client (frames, flattened messages, requests), the second half the scenario.
Standard library only.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time


def code(text):
    """A four-character code: its letters, most significant byte first ('MSGG' = 0x4D534747)."""
    return struct.unpack(">I", text.encode("ascii"))[0]


def code_text(value):
    return struct.pack(">I", value).decode("latin-1")


# Flattened messages (section 2).
VERSION = code("PM00")
FIXED = {  # type code -> struct format of one value (fixed-size types)
    "BOOL": "B", "BYTE": "b", "SHRT": "h", "LONG": "i", "LLNG": "q",
    "FLOT": "f", "DBLE": "d", "BPNT": "ff", "RECT": "ffff",
}


class Message:
    """A what code and fields in order: name -> (type code text, list of values). A value is a
    bool, int, float, tuple (point, rect), str (CSTR), Message (MSGG) or bytes (any other code)."""

    def __init__(self, what=0, *fields):
        self.what = what if isinstance(what, int) else code(what)
        self.fields = {}
        for name, type_code, values in fields:
            self.add(name, type_code, *values)

    def add(self, name, type_code, *values):
        self.fields[name] = (type_code, list(values))
        return self

    def get(self, name, type_code):
        """The values of field `name`, or None when it is absent or of another type."""
        entry = self.fields.get(name)
        return entry[1] if entry and entry[0] == type_code else None

    def one(self, name, type_code):
        values = self.get(name, type_code)
        return values[0] if values and len(values) == 1 else None

    def __eq__(self, other):
        return isinstance(other, Message) and (self.what, self.fields) == (other.what, other.fields)

    def __repr__(self):
        return "Message(%r, %r)" % (code_text(self.what), self.fields)


def flatten(message):
    out = [struct.pack("<III", VERSION, message.what, len(message.fields))]
    for name, (type_code, values) in message.fields.items():
        name_bytes = name.encode() + b"\0"
        if type_code == "BOOL":
            data = bytes(1 if v else 0 for v in values)
        elif type_code in FIXED:
            fmt = "<" + FIXED[type_code]
            data = b"".join(struct.pack(fmt, *(v if isinstance(v, tuple) else (v,))) for v in values)
        elif type_code == "CSTR":
            items = [v.encode() + b"\0" for v in values]
            data = struct.pack("<I", len(items)) + b"".join(struct.pack("<I", len(i)) + i for i in items)
        elif type_code == "MSGG":  # no count: size and bytes per nested message
            items = [flatten(v) for v in values]
            data = b"".join(struct.pack("<I", len(i)) + i for i in items)
        else:  # raw and every other code: count, then size and bytes per item
            data = struct.pack("<I", len(values)) + b"".join(struct.pack("<I", len(v)) + v for v in values)
        out.append(struct.pack("<I", len(name_bytes)) + name_bytes)
        out.append(struct.pack("<II", code(type_code), len(data)) + data)
    return b"".join(out)


class Reader:
    """Reads little-endian words from bytes, never past its end (ValueError instead)."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, size):
        if size > len(self.data) - self.at:
            raise ValueError("truncated")
        self.at += size
        return self.data[self.at - size:self.at]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def done(self):
        return self.at == len(self.data)


def unflatten(data):
    r = Reader(data)
    if r.u32() != VERSION:
        raise ValueError("not a flattened message")
    message = Message(r.u32())
    for _ in range(r.u32()):
        name = r.take(r.u32())
        if not name or name[-1] != 0:
            raise ValueError("bad name")
        type_code = code_text(r.u32())
        block = Reader(r.take(r.u32()))
        if type_code in FIXED:
            fmt = "<" + FIXED[type_code]
            size = struct.calcsize(fmt)
            if len(block.data) % size:
                raise ValueError("data block of %s not a multiple of %d" % (type_code, size))
            values = [struct.unpack(fmt, block.take(size)) for _ in range(len(block.data) // size)]
            values = [v if len(v) > 1 else v[0] for v in values]
            if type_code == "BOOL":
                values = [v != 0 for v in values]
        elif type_code == "MSGG":
            values = []
            while not block.done():
                values.append(unflatten(block.take(block.u32())))
        else:
            values = [block.take(block.u32()) for _ in range(block.u32())]
            if type_code == "CSTR":
                if any(not v or v[-1] != 0 for v in values):
                    raise ValueError("string without its zero byte")
                values = [v[:-1].decode() for v in values]
        message.add(name[:-1].decode(), type_code, *values)
    return message  # bytes after the last entry are ignored


# Frames (section 1) and the conversation (sections 3 and 4).
ENCODING = code("Enc0")
QUERY, SYNC, RESULT, SYNC_REPLY = code("!Pc5"), code("!Pc9"), code("!Pr2"), code("!Pr5")
SET, REMOVE, WATCH, UNWATCH, STATUS = (code(c) for c in ("!PcS", "!PcR", "!PcW", "!PcU", "!PcT"))
SUCCESS, ERROR, SNAPSHOT, EVENT = (code(c) for c in ("!PrK", "!PrE", "!PrW", "!PrC"))
APPEARED, CHANGED, GONE = 1, 2, 3
MALFORMED, BAD_PATH, NOT_YOURS, OVER_QUOTA, UNKNOWN_REQUEST, NO_SUCH_WATCH, ALREADY_WATCHED = range(1, 8)


class Client:
    """One connection to the hub. Answers come in request order; watch events may come between
    them, so every read sets events aside in `events` and returns the next other message."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.events = []
        self.next_rid = 1

    def send(self, message):
        body = flatten(message)
        self.sock.sendall(struct.pack("<II", len(body), ENCODING) + body)

    def _read_exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            data += chunk
        return data

    def read_any(self):
        length, encoding = struct.unpack("<II", self._read_exactly(8))
        if encoding != ENCODING:
            raise ValueError("foreign encoding %08x" % encoding)
        return unflatten(self._read_exactly(length))

    def read(self):
        while True:
            message = self.read_any()
            if message.what != EVENT:
                return message
            self.events.append(message)

    def next_event(self):
        """The next watch event: (kind, path, payload)."""
        while not self.events:
            self.events.append(self.read_any())
            if self.events[-1].what != EVENT:
                raise AssertionError("expected a watch event, got %r" % self.events.pop())
        event = self.events.pop(0)
        nodes = [(p, v[1][0]) for p, v in event.fields.items() if not p.startswith("!")]
        assert len(nodes) == 1, event
        return event.one("!Evt", "LONG"), nodes[0][0], nodes[0][1]

    def request(self, what, *fields):
        """Sends a hub request with a fresh request id; returns (id, its reply)."""
        rid = self.next_rid
        self.next_rid += 1
        self.send(Message(what, ("!Rid", "LONG", [rid]), *fields))
        return rid, self.read()

    def query(self, *patterns):
        """Query and sync: {path: payload} of every node the patterns match."""
        self.send(Message(QUERY, ("!SnKy", "CSTR", patterns)))
        self.send(Message(SYNC, ("tag", "CSTR", ["mine"])))
        nodes = {}
        while True:
            message = self.read()
            if message.what == SYNC_REPLY:
                assert message == Message(SYNC_REPLY, ("tag", "CSTR", ["mine"])), message
                return nodes
            assert message.what == RESULT, message
            nodes.update((path, values[0]) for path, (_, values) in message.fields.items())

    def watch(self, *patterns):
        """Watch: returns ({path: payload} of the snapshot, the marker's node count)."""
        rid = self.next_rid
        self.next_rid += 1
        self.send(Message(WATCH, ("!Rid", "LONG", [rid]), ("!SnKy", "CSTR", patterns)))
        snapshot = {}
        while True:
            message = self.read()
            assert message.one("!Rid", "LONG") == rid, message
            if message.what != SNAPSHOT:
                assert message.what == SUCCESS, message
                return snapshot, message.one("!Cnt", "LONG")
            snapshot.update((p, v[1][0]) for p, v in message.fields.items() if p != "!Rid")


# The scenario.
def expect_success(rid, reply, **fields):
    """The reply is a success with exactly `!Rid` and these string or int32 fields."""
    want = Message(SUCCESS, ("!Rid", "LONG", [rid]))
    for name, value in fields.items():
        want.add("!" + name, "CSTR" if isinstance(value, str) else "LONG", value)
    assert reply == want, "%r != %r" % (reply, want)


def expect_error(rid, reply, err, path=None, what=None):
    assert reply.what == ERROR, reply
    assert reply.get("!Rid", "LONG") == ([rid] if rid is not None else None), reply
    assert reply.one("!Err", "LONG") == err, reply
    assert reply.one("!Why", "CSTR"), reply
    assert reply.get("!Pth", "CSTR") == ([path] if path else None), reply
    assert reply.get("!Wht", "LONG") == ([what] if what else None), reply
    assert len(reply.fields) == 2 + (rid is not None) + bool(path or what), reply


def value(text):
    return Message(0, ("value", "CSTR", [text]))


def run(port):
    empty = Message(0)
    info = Message(code("Info"),
                   ("up", "BOOL", [True, False]), ("b", "BYTE", [-7]), ("s", "SHRT", [-300, 2]),
                   ("n", "LONG", [-70000]), ("big", "LLNG", [1 << 40]), ("f", "FLOT", [1.5]),
                   ("d", "DBLE", [-2.25]), ("at", "BPNT", [(1.0, -2.5)]),
                   ("box", "RECT", [(0.0, 1.0, 2.0, 3.5)]), ("names", "CSTR", ["a", "", "b c"]),
                   ("raw", "RAWT", [b"\x00\xff", b""]), ("inner", "MSGG", [value("x"), empty]))

    publisher = Client(port)
    rid, reply = publisher.request(SET, ("port", "MSGG", [value("8080")]), ("svc/info", "MSGG", [info]))
    home = reply.one("!Hom", "CSTR")
    expect_success(rid, reply, Hom=home)
    assert home.startswith("/127.0.0.1/") and home.split("/")[2].isdigit(), home

    watcher = Client(port)
    assert watcher.query("/*/*/*", "/*/*/*/*") == {
        home + "/port": value("8080"), home + "/svc": empty, home + "/svc/info": info,
    }, watcher.query("/*/*/*", "/*/*/*/*")
    assert watcher.query("/srv/*") == {"/srv/motd": value("hello  world"), "/srv/bare": empty}

    snapshot, count = watcher.watch("/*/*/port", "/*/*/svc/*")
    assert (snapshot, count) == ({home + "/port": value("8080"), home + "/svc/info": info}, 2)

    # Changes: the watcher sees each as an event, the publisher its reply.
    expect_success(*publisher.request(SET, ("port", "MSGG", [value("9090")])), Hom=home)
    assert watcher.next_event() == (CHANGED, home + "/port", value("9090"))
    expect_success(*publisher.request(SET, (home + "/svc/new", "MSGG", [empty])), Hom=home)
    assert watcher.next_event() == (APPEARED, home + "/svc/new", empty)
    expect_success(*publisher.request(REMOVE, ("!SnKy", "CSTR", ["svc/n*"])), Hom=home, Cnt=1)
    assert watcher.next_event() == (GONE, home + "/svc/new", empty)

    # Every error reply a client can provoke; none of the refused requests changes anything.
    rid, reply = publisher.request(SET, ("x", "LONG", [1]))
    expect_error(rid, reply, MALFORMED, path="x")
    publisher.send(Message(SET, ("!Rid", "CSTR", ["seven"]), ("x", "MSGG", [empty])))
    expect_error(None, publisher.read(), MALFORMED)
    rid, reply = publisher.request(SET, ("ok", "MSGG", [empty]), ("a//b", "MSGG", [empty]))
    expect_error(rid, reply, BAD_PATH, path="a//b")
    rid, reply = publisher.request(SET, ("/srv/motd", "MSGG", [empty]))
    expect_error(rid, reply, NOT_YOURS, path="/srv/motd")
    rid, reply = publisher.request(SET, *[("q%d" % i, "MSGG", [empty]) for i in range(4)])
    expect_error(rid, reply, OVER_QUOTA)  # 3 nodes now, at most 5
    rid, reply = publisher.request(code("!PcZ"))
    expect_error(rid, reply, UNKNOWN_REQUEST, what=code("!PcZ"))
    rid, reply = watcher.request(UNWATCH, ("!SnKy", "CSTR", ["/nothing"]))
    expect_error(rid, reply, NO_SUCH_WATCH, path="/nothing")
    rid, reply = watcher.request(WATCH, ("!SnKy", "CSTR", ["/*/*/port"]))
    expect_error(rid, reply, ALREADY_WATCHED, path="/*/*/port")
    assert sorted(watcher.query(home + "/*")) == [home + "/port", home + "/svc"]

    rid, reply = watcher.request(STATUS)
    assert reply.what == SUCCESS and reply.one("!Rid", "LONG") == rid, reply
    counters = {name: values[0] for name, (type_code, values) in reply.fields.items()
                if type_code == "LLNG" and len(values) == 1}
    assert len(counters) == len(reply.fields) - 1, reply
    for name, want in (("sessions", 2), ("homes", 1), ("client_nodes", 4), ("watches", 2)):
        assert counters[name] == want, (name, counters)
    assert counters["drops_output_stalled"] == 0 and counters["uptime_seconds"] >= 0, counters

    # The publisher goes, and its nodes with it (these two in no promised order).
    publisher.sock.close()
    gone = [watcher.next_event(), watcher.next_event()]
    assert sorted(gone) == [(GONE, home + "/port", empty), (GONE, home + "/svc/info", empty)], gone
    assert watcher.query("/*/*/*", "/127.0.0.1") == {}
    expect_success(*watcher.request(UNWATCH), Cnt=2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodeserver", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        nodes, port_file = os.path.join(folder, "nodes"), os.path.join(folder, "port")
        with open(nodes, "w") as f:
            f.write("/srv/motd   hello  world  \n/srv/bare\n")
        server = subprocess.Popen([args.nodeserver, "--port", "0", "--port-file", port_file,
                                   "--nodes", nodes, "--max-client-nodes", "5",
                                   "--console-level", "none"])
        try:
            deadline = time.monotonic() + 30  # the port file appears whole (renamed into place)
            while not os.path.exists(port_file):
                if server.poll() is not None or time.monotonic() > deadline:
                    sys.exit("nodeserver did not start")
                time.sleep(0.05)
            run(int(open(port_file).read()))
        finally:
            server.terminate()
            status = server.wait(30)
    if status != 0:
        sys.exit("nodeserver exited with status %d" % status)
    print("protocol client: every answer as documented")


if __name__ == "__main__":
    main()
