// A TCP relay in front of the host for tests: it can drop every connection at once (a network
// blip) and refuse WebSocket upgrades the way some proxies do (the request gets a 403 and
// never reaches the host). With hostAsUpstream the request's Host names the host itself, so
// that the host takes a relayed request as its own.

import net from "node:net";

export async function startRelay(port, { refuseUpgrades = false, hostAsUpstream = false } = {}) {
  const sockets = new Set();
  let accepted = 0;
  let upgradesRefused = 0;
  const server = net.createServer((client) => {
    ++accepted;
    track(client, client);
    // The host is reached only once the request shows it is not a refused upgrade, so an
    // upgrade is refused (and counted) whether the host is there or not, as a proxy would.
    let upstream = null;
    client.on("data", (chunk) => {
      if (!upstream && refuseUpgrades && /^upgrade:\s*websocket/im.test(chunk.toString("latin1"))) {
        ++upgradesRefused;
        client.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (!upstream && hostAsUpstream) {
        chunk = Buffer.from(chunk.toString("latin1").replace(/^Host: .*$/im, `Host: 127.0.0.1:${port}`), "latin1");
      }
      if (!upstream) {
        upstream = net.connect(port, "127.0.0.1");
        upstream.pipe(client);
        track(upstream, client);
      }
      upstream.write(chunk);
    });
    client.on("close", () => upstream?.destroy());
  });
  // Either end closing closes the other.
  function track(socket, client) {
    sockets.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => {
      sockets.delete(socket);
      client.destroy();
    });
  }
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    url: `http://127.0.0.1:${server.address().port}/cometd`,
    blip: () => sockets.forEach((socket) => socket.destroy()),
    accepted: () => accepted,
    upgradesRefused: () => upgradesRefused,
    close: () =>
      new Promise((resolve) => {
        sockets.forEach((socket) => socket.destroy());
        server.close(resolve);
      }),
  };
}
