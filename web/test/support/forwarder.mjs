// An HTTP forwarder in front of the host for tests, on a port of its own, that passes the
// page's files on and does to the page's connection (/cometd) what a misconfigured proxy does:
// - "host": every request goes on with the Host of the host's own port, as a proxy that does
//   not pass the browser's Host on: the browser's Origin (the forwarder's port) then names
//   another address, and the host refuses the connection with a 403;
// - "drop": a request for /cometd (WebSocket or long-polling) is cut off unanswered, as a
//   proxy that does not route it.

import http from "node:http";
import net from "node:net";

const BAYEUX_PATH = /^\/cometd(?:[/?]|$)/;

export async function startForwarder(targetPort, { mode }) {
  const upstreamHost = `127.0.0.1:${targetPort}`;
  const headersFor = (request) => (mode === "host" ? { ...request.headers, host: upstreamHost } : request.headers);
  const sockets = new Set();
  const server = http.createServer((request, response) => {
    if (mode === "drop" && BAYEUX_PATH.test(request.url)) {
      request.socket.destroy();
      return;
    }
    const upstream = http.request({ host: "127.0.0.1", port: targetPort, method: request.method, path: request.url, headers: headersFor(request) }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    upstream.on("error", () => response.destroy());
    request.pipe(upstream);
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  server.on("upgrade", (request, socket, head) => {
    if (mode === "drop") {
      socket.destroy();
      return;
    }
    const upstream = net.connect(targetPort, "127.0.0.1", () => {
      const headers = Object.entries(headersFor(request)).map(([name, value]) => `${name}: ${value}`);
      upstream.write(`${request.method} ${request.url} HTTP/1.1\r\n${headers.join("\r\n")}\r\n\r\n`);
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    sockets.add(upstream);
    for (const end of [socket, upstream]) {
      end.on("error", () => undefined);
      end.on("close", () => {
        socket.destroy();
        upstream.destroy();
      });
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(resolve);
      }),
  };
}
