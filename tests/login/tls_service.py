"""The HTTPS side of the test services: serves a handler on 127.0.0.1 and
tells the test its port through the ready file once it listens."""
import os
import ssl
from http.server import ThreadingHTTPServer


def serve(handler, port, cert, key, ready):
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(ready + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(ready + ".tmp", ready)
    server.serve_forever()
