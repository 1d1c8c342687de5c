#!/usr/bin/env python3
"""A real SMTP server for tests (aiosmtpd), on 127.0.0.1 and a free port.

Each message it accepts is written to DIR as N.eml (the message as
received, dot-stuffing undone) and N.envelope ("from <addr>", "to <addr>"
per recipient, "user <name>" when the client signed in), N counting from 1.

  smtp_server.py DIR [--tls none|starttls|implicit] [--cert F --key F]
                     [--user U --password P] [--no-plain] [--reject ADDR]

--user/--password make AUTH available and required (wrong credentials
give 535); --no-plain leaves only AUTH LOGIN; --reject ADDR refuses that
recipient with 550. Prints "listening on 127.0.0.1:PORT" once ready and
serves until killed.
"""
import argparse
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, directory, reject):
        self.directory = directory
        self.reject = reject
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == self.reject:
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        lines = ["from " + envelope.mail_from] + ["to " + r for r in envelope.rcpt_tos]
        if session.authenticated and session.auth_data is not None:
            lines.append("user " + session.auth_data.login.decode())
        # The envelope first, the message last: a test that sees N.eml finds
        # both complete (each is renamed into place).
        for suffix, data in ((".envelope", ("\n".join(lines) + "\n").encode()), (".eml", envelope.content)):
            with open(base + suffix + ".tmp", "wb") as f:
                f.write(data)
            os.rename(base + suffix + ".tmp", base + suffix)
        return "250 2.0.0 OK queued"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--no-plain", action="store_true")
    p.add_argument("--reject")
    args = p.parse_args()

    context = None
    if args.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Handler(args.dir, args.reject)

    def factory():
        return SMTP(handler, hostname="smtp.test", loop=loop,
                    tls_context=context if args.tls == "starttls" else None,
                    # Implicit TLS is TLS from the start, which the library
                    # does not see; a plain server offers AUTH so the client
                    # alone must refuse to send a password in clear.
                    auth_require_tls=args.tls == "starttls",
                    auth_required=args.user is not None,
                    authenticator=authenticator if args.user is not None else None,
                    auth_exclude_mechanism=["PLAIN"] if args.no_plain else None)

    server = loop.run_until_complete(loop.create_server(
        factory, "127.0.0.1", 0, ssl=context if args.tls == "implicit" else None))
    port = server.sockets[0].getsockname()[1]
    print(f"listening on 127.0.0.1:{port}", flush=True)
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
