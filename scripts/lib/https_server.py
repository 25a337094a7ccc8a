# A static HTTPS server on 127.0.0.1 for the local releases of scripts/demo and
# scripts/bench-start: the files under ROOT, each requested path appended to LOG, the port it
# chose written to PORT_FILE once it listens. Python's standard library only.
#   python3 https_server.py ROOT CERT KEY LOG PORT_FILE
import functools
import http.server
import os
import ssl
import sys

root, cert, key, log, port_file = sys.argv[1:6]


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the program's downloads expect

    def do_GET(self):
        with open(log, "a") as out:
            out.write(self.path + "\n")
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=root))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
