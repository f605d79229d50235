#!/usr/bin/python3
"""A recording mail relay for the scan tests, on Debian's python3-aiosmtpd
(run it with /usr/bin/python3).

usage: relay.py --host 127.0.0.1 --port N --dir OUT [--cert C --key K]
                [--auth USER:PASS] [--reject-rcpt SUBSTR] [--drop-in-data]
Every accepted message becomes OUT/msg-<n>.eml (the exact bytes) and then
OUT/msg-<n>.json ({mail_from, rcpt_tos, auth_user, tls}); every command
line the relay reads goes to OUT/commands.log. Prints "READY" when it
listens; stops on SIGTERM.
"""
import argparse
import json
import logging
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--dir", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--auth")
ap.add_argument("--reject-rcpt")
ap.add_argument("--drop-in-data", action="store_true")
a = ap.parse_args()
os.makedirs(a.dir, exist_ok=True)
lock = threading.Lock()
count = [0]
commands = open(os.path.join(a.dir, "commands.log"), "a", buffering=1)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if a.reject_rcpt and a.reject_rcpt in address:
            return "550 5.1.1 <%s>: recipient rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if a.drop_in_data:
            server.transport.close()
            return "421 4.3.0 gone"
        with lock:
            count[0] += 1
            n = count[0]
        base = os.path.join(a.dir, "msg-%d" % n)
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        with open(base + ".eml", "wb") as f:
            f.write(data)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_user": (session.auth_data.login.decode()
                          if isinstance(session.auth_data, LoginPassword) else None),
            "tls": session.ssl is not None,
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 2.0.0 OK queued as msg-%d" % n


def authenticator(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    user, pw = a.auth.split(":", 1)
    ok = auth_data.login.decode() == user and auth_data.password.decode() == pw
    return AuthResult(success=ok, auth_data=auth_data if ok else None)


ctx = None
if a.cert:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

kw = dict(hostname=a.host, port=a.port, ident="test-relay")
if ctx is not None:
    kw["tls_context"] = ctx
    kw["require_starttls"] = True
if a.auth:
    kw["authenticator"] = authenticator
    kw["auth_required"] = True
    kw["auth_require_tls"] = ctx is not None


class CommandLog(logging.Handler):
    def emit(self, record):
        msg = record.getMessage()
        if " >> " in msg:
            commands.write(msg + "\n")


logging.getLogger("mail.log").setLevel(logging.DEBUG)
logging.getLogger("mail.log").addHandler(CommandLog())
controller = Controller(Handler(), **kw)
controller.start()
print("READY", flush=True)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())
stop.wait()
controller.stop()
