// A TCP relay in front of the host for tests: it can drop every connection at once (a network
// blip) and refuse WebSocket upgrades the way some proxies do (the request gets a 403 and
// never reaches the host).

import net from "node:net";

export async function startRelay(port, { refuseUpgrades = false } = {}) {
  const sockets = new Set();
  let accepted = 0;
  let upgradesRefused = 0;
  const server = net.createServer((client) => {
    ++accepted;
    const upstream = net.connect(port, "127.0.0.1");
    let first = true;
    client.on("data", (chunk) => {
      if (first && refuseUpgrades && /^upgrade:\s*websocket/im.test(chunk.toString("latin1"))) {
        ++upgradesRefused;
        client.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        upstream.destroy();
        return;
      }
      first = false;
      upstream.write(chunk);
    });
    upstream.pipe(client);
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on("error", () => {});
      socket.on("close", () => {
        sockets.delete(socket);
        client.destroy();
        upstream.destroy();
      });
    }
  });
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
