"""Just enough HTTP/2 to misbehave on purpose: frames written by hand and read back as they come,
so a test can reset a stream mid-body, drop the connection, or send what no real client would.
Header blocks are HPACK literals without indexing and without Huffman coding; the server's
answers are only looked at as far as their status."""
import socket
import struct
import time
from dataclasses import dataclass

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, CANCEL, COMPRESSION_ERROR = 0, 1, 3, 6, 8, 9
MAX_FRAME = 16384
# The statuses nghttp2 sends as an index into HPACK's static table.
INDEXED_STATUS = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400, 0x8d: 404, 0x8e: 500}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def integer(value, prefix_bits=7):
    """An HPACK integer whose first byte has `prefix_bits` bits for it (RFC 7541, 5.1)."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out, value = [limit], value - limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def header_block(fields):
    out = b""
    for name, value in fields:
        name, value = name.encode(), value.encode()
        out += b"\x00" + integer(len(name)) + name + integer(len(value)) + value
    return out


def headers_frames(stream, fields, end_stream=False):
    """HEADERS, followed by CONTINUATION frames when the block is larger than one frame."""
    block = header_block(fields)
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        flags = END_HEADERS if i == len(pieces) - 1 else 0
        if i == 0:
            out += frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, piece)
        else:
            out += frame(CONTINUATION, flags, stream, piece)
    return out


def data_frames(stream, payload, end_stream=False):
    pieces = [payload[i:i + MAX_FRAME] for i in range(0, len(payload), MAX_FRAME)] or [b""]
    return b"".join(frame(DATA, END_STREAM if end_stream and i == len(pieces) - 1 else 0, stream, piece)
                    for i, piece in enumerate(pieces))


def rst_stream(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def request_fields(path, method="POST", extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path), *extra]


@dataclass
class Frame:
    kind: int
    flags: int
    stream: int
    payload: bytes

    @property
    def error_code(self):
        """RST_STREAM and GOAWAY: the error code."""
        return struct.unpack(">I", self.payload[4:8] if self.kind == GOAWAY else self.payload[:4])[0]

    @property
    def status(self):
        """A response HEADERS frame: its status when the block opens with it in a form we read."""
        block = self.payload
        if self.flags & 0x8:  # PADDED
            block = block[1:len(block) - block[0]]
        if self.flags & 0x20:  # PRIORITY
            block = block[5:]
        if block and block[0] in INDEXED_STATUS:
            return INDEXED_STATUS[block[0]]
        # Literal with incremental indexing, name ":status" (static index 8), value not Huffman coded.
        if len(block) >= 5 and block[0] == 0x48 and block[1] == 3:
            return int(block[2:5])
        return None


def split_frames(data):
    """The whole frames at the start of `data`, and what is left of it."""
    frames = []
    while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
        end = 9 + int.from_bytes(data[:3], "big")
        frames.append(Frame(data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:end]))
        data = data[end:]
    return frames, data


INITIAL_WINDOW = 65535
SETTINGS_INITIAL_WINDOW_SIZE = 4


class Connection:
    """A prior-knowledge connection to bookdrop. By default it sends the preface and an empty
    SETTINGS frame and waits for the server's settings. It keeps track of the windows the server
    opens, so send_data() sends a body as fast as the server lets it."""

    def __init__(self, port=3000, opening=PREFACE + frame(SETTINGS, 0, 0), handshake=True, timeout=10):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.timeout = timeout
        self._buffer = b""
        self._pending = []
        self.received = []
        self.closed = False
        self.initial_stream_window = INITIAL_WINDOW
        self.connection_window = INITIAL_WINDOW
        self.stream_windows = {}
        # Streams the server has answered in full or reset.
        self.finished = set()
        self.send(opening)
        if handshake:
            opened = self.read_until(lambda f: f.kind == SETTINGS and not f.flags & ACK)
            assert opened, "no SETTINGS from the server"
            self.send(frame(SETTINGS, ACK, 0))

    def _note_windows(self, received):
        if received.stream and (received.kind == RST_STREAM or received.flags & END_STREAM):
            self.finished.add(received.stream)
        if received.kind == SETTINGS and not received.flags & ACK:
            for at in range(0, len(received.payload) - 5, 6):
                key, value = struct.unpack(">HI", received.payload[at:at + 6])
                if key == SETTINGS_INITIAL_WINDOW_SIZE:
                    delta = value - self.initial_stream_window
                    self.initial_stream_window = value
                    self.stream_windows = {k: v + delta for k, v in self.stream_windows.items()}
        elif received.kind == WINDOW_UPDATE:
            increment = struct.unpack(">I", received.payload[:4])[0] & 0x7FFFFFFF
            if received.stream == 0:
                self.connection_window += increment
            else:
                self.stream_windows[received.stream] = self.window(received.stream) + increment

    def window(self, stream):
        return self.stream_windows.get(stream, self.initial_stream_window)

    def send_data(self, stream, payload, end_stream=False, piece=MAX_FRAME, padding=0):
        """Sends payload as DATA within the server's windows, waiting for WINDOW_UPDATE as needed,
        in frames of at most `piece` bytes each padded by `padding` (padding counts against the
        windows too). Stops early, returning False, once the server has answered or reset the
        stream."""
        sent = 0
        while True:
            if stream in self.finished:
                return False
            overhead = padding + 1 if padding else 0
            room = min(self.window(stream) - overhead, self.connection_window - overhead, piece,
                       len(payload) - sent)
            if room <= 0 and sent < len(payload):
                if self.read_until(lambda f: f.kind == WINDOW_UPDATE or stream in self.finished) is None:
                    return False
                continue
            room = max(room, 0)
            last = sent + room == len(payload)
            flags = END_STREAM if end_stream and last else 0
            data = payload[sent:sent + room]
            if padding:
                flags |= PADDED
                data = bytes([padding]) + data + bytes(padding)
            self.send(frame(DATA, flags, stream, data))
            self.stream_windows[stream] = self.window(stream) - len(data)
            self.connection_window -= len(data)
            sent += room
            if last:
                return True

    def send(self, *chunks):
        self.socket.sendall(b"".join(chunks))

    def _read_frame(self, deadline):
        while True:
            if not self._pending:
                self._pending, self._buffer = split_frames(self._buffer)
            if self._pending:
                return self._pending.pop(0)
            self.socket.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.socket.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self._buffer += chunk

    def read_until(self, predicate, timeout=None):
        """Frames until one satisfies predicate (returned) or the server closes (None). Running out
        of time raises socket.timeout, so a silent server fails the test instead of hanging it."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            received = self._read_frame(deadline)
            if received is None:
                return None
            self._note_windows(received)
            self.received.append(received)
            if predicate(received):
                return received

    def read_until_closed(self, timeout=None):
        self.read_until(lambda f: False, timeout)
        return self.received

    def ping(self):
        """True once the server has answered a PING: it has handled everything sent before it."""
        self.send(frame(PING, 0, 0, b"faultsok"))
        return self.read_until(lambda f: f.kind == PING and f.flags & ACK) is not None

    def close(self):
        self.socket.close()
