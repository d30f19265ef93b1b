# An event-loop program: COUNT downloads on one asyncio loop beside a 10 ms timer, for
# SECONDS. Prints the rate of all downloads together (from the first byte) and how late the
# timer's ticks came against their fixed schedule (mean and worst, in milliseconds): a loop
# that waits inside one of its socket calls makes every tick behind it late.
#   python3 asyncio_downloads.py PORT COUNT SECONDS
# The server sends without being asked (the bench's endless source).
import asyncio
import sys
import time


async def download(port, end, got):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        while time.monotonic() < end:
            # A stalled download must not keep the program past its time.
            try:
                data = await asyncio.wait_for(reader.read(65536), end - time.monotonic())
            except asyncio.TimeoutError:
                break
            if not data:
                break
            now = time.monotonic()
            if got["first"] is None:
                got["first"] = now
            if now - got["first"] < got["seconds"]:
                got["bytes"] += len(data)
    finally:
        writer.close()


async def ticks(end, late):
    due = time.monotonic() + 0.01
    while due < end:
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        late.append(time.monotonic() - due)
        due += 0.01


async def main(port, count, seconds):
    got = {"first": None, "bytes": 0, "seconds": seconds}
    late = []
    end = time.monotonic() + seconds + 0.5
    await asyncio.gather(ticks(end, late), *(download(port, end, got) for _ in range(count)))
    mean = sum(late) / len(late) if late else -1
    worst = max(late) if late else -1
    print("rate=%.1f late_mean_ms=%.3f late_worst_ms=%.3f ticks=%d"
          % (got["bytes"] / seconds, mean * 1000, worst * 1000, len(late)))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: asyncio_downloads.py PORT COUNT SECONDS")
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
