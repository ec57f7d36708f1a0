// A TCP relay that makes a local connection look like one across a network with a round-trip
// time: every chunk is passed on half the round trip after it arrived (in order), and a new
// connection's first bytes reach the server no sooner than 1.5 round trips after it opened, as
// across a network: the TCP handshake's round trip, then half of one for the bytes. Bandwidth
// is not limited. It counts the bytes each way, so a page load's transfer can be read off it.
import { createServer, connect } from "node:net";

export class DelayRelay {
  #server;
  #sockets = new Set();
  rttMs = 0;
  bytesUp = 0;
  bytesDown = 0;

  static async start(targetPort) {
    const relay = new DelayRelay();
    relay.#server = createServer((client) => relay.#relay(client, targetPort));
    await new Promise((resolve) => relay.#server.listen(0, "127.0.0.1", resolve));
    relay.port = relay.#server.address().port;
    return relay;
  }

  resetCounts() {
    this.bytesUp = 0;
    this.bytesDown = 0;
  }

  async close() {
    for (const socket of this.#sockets) socket.destroy();
    await new Promise((resolve) => this.#server.close(resolve));
  }

  #relay(client, targetPort) {
    const rtt = this.rttMs;
    const upstream = connect(targetPort, "127.0.0.1");
    for (const socket of [client, upstream]) {
      socket.setNoDelay(true);
      this.#sockets.add(socket);
      socket.on("close", () => this.#sockets.delete(socket));
      socket.on("error", () => undefined);
    }
    // The handshake's round trip, then the way there: nothing goes up before both.
    const up = this.#delayed(upstream, rtt / 2, Date.now() + 1.5 * rtt, (n) => (this.bytesUp += n));
    const down = this.#delayed(client, rtt / 2, 0, (n) => (this.bytesDown += n));
    client.on("data", up);
    upstream.on("data", down);
    client.on("end", () => setTimeout(() => upstream.end(), rtt / 2));
    upstream.on("end", () => setTimeout(() => client.end(), rtt / 2));
    client.on("close", () => upstream.destroy());
    upstream.on("close", () => setTimeout(() => client.destroy(), rtt / 2));
  }

  // A writer to `to` that passes each chunk `delayMs` after it came, never before `notBefore`
  // nor before the chunk ahead of it.
  #delayed(to, delayMs, notBefore, count) {
    let last = 0;
    return (chunk) => {
      count(chunk.length);
      const at = Math.max(Date.now() + delayMs, notBefore, last);
      last = at;
      const wait = at - Date.now();
      if (wait <= 0) to.write(chunk);
      else setTimeout(() => to.write(chunk), wait);
    };
  }
}
