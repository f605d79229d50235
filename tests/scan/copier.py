#!/usr/bin/python3
"""The scan tests' copier and mail reader, on Python's standard library.

copier.py send HOST PORT FROM TO[,TO...] [FILE...]   one multipart message
    with a text body and the files as attachments (media type from the
    extension); prints "refused <code>" per refused recipient, then "ok", or
    "error <code> <text>" when the message was refused.
copier.py extract EML OUTDIR   writes each attachment of a stored message to
    OUTDIR/<its file name> and prints the names, one a line.
"""
import email
import email.policy
import mimetypes
import os
import smtplib
import sys
from email.message import EmailMessage


def send(host, port, sender, to, files):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = ", ".join(to)
    m["Subject"] = "Scan from copier"
    m.set_content("Your scan is attached.")
    for path in files:
        ctype, _ = mimetypes.guess_type(path)
        main, sub = (ctype or "application/octet-stream").split("/", 1)
        with open(path, "rb") as f:
            m.add_attachment(f.read(), maintype=main, subtype=sub, filename=os.path.basename(path))
    try:
        with smtplib.SMTP(host, int(port), timeout=60) as s:
            refused = s.send_message(m, from_addr=sender, to_addrs=to)
            for addr, (code, _) in sorted(refused.items()):
                print("refused", code)
            print("ok")
    except smtplib.SMTPRecipientsRefused as e:
        for addr, (code, _) in sorted(e.recipients.items()):
            print("refused", code)
        print("error all refused")
    except smtplib.SMTPResponseException as e:
        print("error", e.smtp_code, e.smtp_error.decode(errors="replace"))


def extract(eml, out):
    os.makedirs(out, exist_ok=True)
    with open(eml, "rb") as f:
        m = email.message_from_binary_file(f, policy=email.policy.default)
    print("subject", m["Subject"])
    print("to", m["To"])
    for part in m.iter_attachments():
        name = part.get_filename()
        with open(os.path.join(out, name), "wb") as f:
            f.write(part.get_payload(decode=True))
        print("file", name, part.get_content_type())


if sys.argv[1] == "send":
    send(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5].split(","), sys.argv[6:])
else:
    extract(sys.argv[2], sys.argv[3])
