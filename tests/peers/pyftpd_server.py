#!/usr/bin/python3
"""A pyftpdlib FTP server for the tests: one virtual user, plain FTP,
explicit TLS (AUTH TLS) or implicit TLS, on a loopback port the system picks.
Prints the port on its first line of output and serves until killed.

Run with Debian's /usr/bin/python3 (python3 on the path may be another one).
"""
import argparse
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--home", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--tls", choices=["none", "explicit", "implicit"], default="none")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--max-cons", type=int, default=0)
    ap.add_argument("--no-mlsd", action="store_true")
    ap.add_argument("--no-stou", action="store_true")
    ap.add_argument("--no-mdtm", action="store_true")
    ap.add_argument("--no-size", action="store_true")
    ap.add_argument("--no-site-chmod", action="store_true")
    ap.add_argument("--no-rename-over-file", action="store_true")
    ap.add_argument("--plain-pwd", action="store_true")
    # Renames, then holds the reply back: makes DIR/held and answers once
    # DIR/release exists (at most a minute), serving nobody meanwhile.
    ap.add_argument("--hold-rnto", metavar="DIR")
    a = ap.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.home, perm="elradfmwMT")

    if a.tls == "none":
        handler = type("PlainHandler", (FTPHandler,), {})
    else:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        class DataHandler(TLS_DTPHandler):
            # Debian's 1.5.7 stalls the TLS handshake of data connections with
            # clients that speak first (fixed upstream in 1.5.8).
            def readable(self):
                return self._ssl_accepting or super().readable()

        base = {"certfile": a.cert, "keyfile": a.key, "dtp_handler": DataHandler,
                "tls_control_required": True, "tls_data_required": True}
        if a.tls == "explicit":
            handler = type("ExplicitHandler", (TLS_FTPHandler,), base)
        else:
            def handle(self):
                self.secure_connection(self.ssl_context)

            def handle_ssl_established(self):
                FTPHandler.handle(self)

            base.update({"handle": handle, "handle_ssl_established": handle_ssl_established})
            handler = type("ImplicitHandler", (TLS_FTPHandler,), base)

    handler.authorizer = authorizer
    handler.banner = "pyftpdlib ready"
    handler.passive_ports = None
    if a.no_mlsd:
        handler.proto_cmds = {k: v for k, v in handler.proto_cmds.items() if k not in ("MLSD", "MLST")}
    if a.no_stou:
        # A server without unique uploads answers 500 to STOU in any form.
        handler.proto_cmds = {k: v for k, v in handler.proto_cmds.items() if k != "STOU"}
    for flag, command in ((a.no_mdtm, "MDTM"), (a.no_size, "SIZE"), (a.no_site_chmod, "SITE CHMOD")):
        if flag:
            handler.proto_cmds = {k: v for k, v in handler.proto_cmds.items() if k != command}
    if a.no_rename_over_file:
        # Servers that refuse RNTO over an existing file keep that file.
        plain_rnto = handler.ftp_RNTO

        def ftp_RNTO(self, path):
            if os.path.isfile(path):
                self._rnfr = None
                self.respond("553 Not replacing an existing file.")
                return None
            return plain_rnto(self, path)

        handler.ftp_RNTO = ftp_RNTO
    if a.hold_rnto:
        renaming_rnto = handler.ftp_RNTO

        def ftp_RNTO(self, path):
            # The reply is only queued here; it goes out once this returns.
            done = renaming_rnto(self, path)
            open(os.path.join(a.hold_rnto, "held"), "w").close()
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(a.hold_rnto, "release")) and time.monotonic() < deadline:
                time.sleep(0.01)
            return done

        handler.ftp_RNTO = ftp_RNTO
    if a.plain_pwd:
        # PWD as some servers answer it: the folder's real path, links
        # resolved, and the quotes in it not doubled.
        def ftp_PWD(self, line):
            root = os.path.realpath(self.fs.root)
            real = os.path.realpath(self.fs.ftp2fs(self.fs.cwd))
            shown = "/" + os.path.relpath(real, root) if real != root else "/"
            self.respond('257 "%s" is your current location' % shown)

        handler.ftp_PWD = ftp_PWD
    server = FTPServer(("127.0.0.1", 0), handler)
    if a.max_cons:
        server.max_cons = a.max_cons + 1  # its own listening socket counts too
    print(server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
