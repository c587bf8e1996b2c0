#!/usr/bin/python3
"""An SMTP server for the relay's tests: takes every mail (aiosmtpd, a real SMTP
conversation) and leaves it, parsed by Python's own email package, in a folder per mail:

    OUT/mail-N/raw.eml        the message as it came
    OUT/mail-N/envelope.txt   "from ADDRESS" and one "to ADDRESS" line per recipient
    OUT/mail-N/subject.txt    the Subject, decoded
    OUT/mail-N/text.txt       the text/plain part, decoded
    OUT/mail-N/parts.txt      "CONTENT-TYPE FILENAME" per attachment
    OUT/mail-N/file-FILENAME  each attachment, decoded

Each folder appears whole (written aside, then renamed). The port it listens on is printed
as "port N" on the first line of the standard output. With --hold N the first N mails are
never answered (the sender waits for the reply to its message) and not kept; OUT/held-K
appears when the K-th is held. With --tls starttls or --tls smtps (and --tls-cert, --tls-key)
it offers STARTTLS or speaks TLS from the start; --reject-rcpt ANSWER refuses every recipient
with that answer (a 5xx: the mailbox does not exist).
"""
import argparse
import asyncio
import email
import email.policy
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Sink:
    def __init__(self, out, refuse, hold, reject_rcpt):
        self.out = out
        self.count = 0
        self.refuse = refuse
        self.hold = hold
        self.held = 0
        self.reject_rcpt = reject_rcpt

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.reject_rcpt:
            return self.reject_rcpt
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.held < self.hold:
            self.held += 1
            open(os.path.join(self.out, "held-%d" % self.held), "w").close()
            await asyncio.Event().wait()
        if self.refuse > 0:
            self.refuse -= 1
            return "451 try again later"
        self.count += 1
        name = "mail-%d" % self.count
        aside = os.path.join(self.out, "." + name)
        os.makedirs(aside)
        raw = envelope.original_content or envelope.content
        with open(os.path.join(aside, "raw.eml"), "wb") as f:
            f.write(raw)
        message = email.message_from_bytes(raw, policy=email.policy.default)
        with open(os.path.join(aside, "envelope.txt"), "w") as f:
            f.write("from %s\n" % envelope.mail_from)
            for to in envelope.rcpt_tos:
                f.write("to %s\n" % to)
        with open(os.path.join(aside, "subject.txt"), "w", encoding="utf-8") as f:
            f.write(str(message["subject"] or ""))
        body = message.get_body(preferencelist=("plain",))
        with open(os.path.join(aside, "text.txt"), "w", encoding="utf-8") as f:
            f.write(body.get_content() if body is not None else "")
        with open(os.path.join(aside, "parts.txt"), "w") as f:
            for part in message.iter_attachments():
                filename = part.get_filename() or "unnamed"
                f.write("%s %s\n" % (part.get_content_type(), filename))
                with open(os.path.join(aside, "file-" + os.path.basename(filename)), "wb") as out:
                    out.write(part.get_payload(decode=True) or b"")
        os.rename(aside, os.path.join(self.out, name))
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--out", required=True)
    parser.add_argument("--auth", help="USER:PASSWORD that a client must log in with")
    parser.add_argument("--refuse", type=int, default=0, help="refuse the first N mails (451)")
    parser.add_argument("--hold", type=int, default=0, help="never answer the first N mails")
    parser.add_argument("--tls", choices=("starttls", "smtps"), help="offer STARTTLS, or TLS at once")
    parser.add_argument("--tls-cert", help="PEM certificate of the server")
    parser.add_argument("--tls-key", help="PEM key of the server")
    parser.add_argument("--reject-rcpt", help="answer every RCPT with this (e.g. 550 ...)")
    args = parser.parse_args()
    sink = Sink(args.out, args.refuse, args.hold, args.reject_rcpt)
    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    authenticator = None
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == user.encode() and auth_data.password == password.encode()
            return AuthResult(success=ok, handled=False)

    def factory():
        return SMTP(sink, hostname="sink.test", authenticator=authenticator,
                    auth_required=bool(args.auth), auth_require_tls=False,
                    tls_context=context if args.tls == "starttls" else None)

    async def serve():
        server = await asyncio.get_running_loop().create_server(
            factory, "127.0.0.1", args.port, ssl=context if args.tls == "smtps" else None)
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
