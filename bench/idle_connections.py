"""Connections that have been answered once and then sit idle, over HTTP/1.1 or h2c (prior
knowledge), held open so that the server's memory per idle connection can be read off."""
import resource
import socket
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, HEADERS, SETTINGS_ACK_FLAG, END_STREAM = 4, 1, 1, 1
NOT_FOUND_PATH = "/no-such-resource"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise RuntimeError("idle connection: closed by the server")
        data += piece
    return data


def answered_http1(sock):
    sock.sendall(f"GET {NOT_FOUND_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += read_exactly(sock, 1)
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    read_exactly(sock, length)


def literal(index, value):
    # A header field with an indexed name and a literal value, not added to the dynamic table.
    return bytes([index]) + bytes([len(value)]) + value.encode()


def answered_h2c(sock):
    # :method GET, :scheme http (both indexed), :path and :authority as literals.
    block = b"\x82\x86" + literal(0x04, NOT_FOUND_PATH) + literal(0x01, "127.0.0.1")
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, 0x4 | END_STREAM, 1, block))
    acked = ended = False
    while not (acked and ended):
        length, kind, flags, stream = struct.unpack(">IBBI", b"\0" + read_exactly(sock, 9))
        read_exactly(sock, length)
        if kind == SETTINGS and not flags & SETTINGS_ACK_FLAG:
            sock.sendall(frame(SETTINGS, SETTINGS_ACK_FLAG, 0))
            acked = True
        if stream == 1 and flags & END_STREAM:
            ended = True


def open_idle(port, count, http2):
    """count connections to port, each answered once; the caller closes them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    held = []
    try:
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            held.append(sock)
            (answered_h2c if http2 else answered_http1)(sock)
    except BaseException:
        close_all(held)
        raise
    return held


def close_all(held):
    for sock in held:
        sock.close()
