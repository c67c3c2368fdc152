"""A loopback TCP relay that hands each direction's bytes on a fixed delay after they arrived, so
a round trip takes twice the delay, like a LAN link would; this kernel has no netem for it.

    delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS

It does not limit throughput otherwise: whatever arrives is read at once and written when due. A
side whose peer does not take its bytes fast enough (more than HIGH_WATER in the send buffer) is
no longer read until that drains, as a router's queue would push back. It ends on SIGTERM, or
after an hour in any case."""
import asyncio
import signal
import sys
from collections import deque

HIGH_WATER = 16 * 1024 * 1024
LIFETIME_S = 3600
EOF = object()
CLOSE = object()


class Side(asyncio.Protocol):
    """One of the relay's two connections: what arrives here is sent out of peer, delay later."""

    def __init__(self, loop, delay):
        self.loop = loop
        self.delay = delay
        self.transport = None
        self.peer = None
        self.queue = deque()
        self.timer = None

    def connection_made(self, transport):
        self.transport = transport
        transport.set_write_buffer_limits(high=HIGH_WATER)

    def data_received(self, data):
        self.peer.send_later(data)

    def eof_received(self):
        self.peer.send_later(EOF)
        # Keep the other half open: the peer may still answer.
        return True

    def connection_lost(self, exc):
        if self.peer is not None:
            self.peer.send_later(CLOSE)

    def pause_writing(self):
        self.peer.transport.pause_reading()

    def resume_writing(self):
        self.peer.transport.resume_reading()

    def send_later(self, item):
        self.queue.append((self.loop.time() + self.delay, item))
        if self.timer is None:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)

    def flush(self):
        # One timer per side, and a queue in arrival order: bytes never overtake each other.
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, item = self.queue.popleft()
            if item is EOF:
                if self.transport.can_write_eof():
                    self.transport.write_eof()
            elif item is CLOSE:
                self.transport.close()
                self.queue.clear()
            elif not self.transport.is_closing():
                self.transport.write(item)
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)


class ClientSide(Side):
    """The accepted connection; what arrives before the connection to the target stands waits."""

    def __init__(self, loop, delay, target_port):
        super().__init__(loop, delay)
        self.target_port = target_port
        self.early = []

    def connection_made(self, transport):
        super().connection_made(transport)
        self.loop.create_task(self.connect())

    def data_received(self, data):
        if self.peer is None:
            self.early.append(data)
        else:
            super().data_received(data)

    def eof_received(self):
        if self.peer is None:
            self.early.append(EOF)
            return True
        return super().eof_received()

    def connection_lost(self, exc):
        if self.peer is None:
            self.early.append(CLOSE)
        else:
            super().connection_lost(exc)

    async def connect(self):
        try:
            _, target = await self.loop.create_connection(lambda: Side(self.loop, self.delay),
                                                          "127.0.0.1", self.target_port)
        except OSError:
            self.transport.close()
            return
        self.peer, target.peer = target, self
        for item in self.early:
            target.send_later(item)
        self.early.clear()


async def serve(listen_port, target_port, delay):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    server = await loop.create_server(lambda: ClientSide(loop, delay, target_port), "127.0.0.1",
                                      listen_port, reuse_address=True)
    try:
        await asyncio.wait_for(stop.wait(), LIFETIME_S)
    except asyncio.TimeoutError:
        pass
    server.close()


def main():
    listen_port, target_port, delay_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    asyncio.run(serve(listen_port, target_port, delay_ms / 1000))


if __name__ == "__main__":
    main()
