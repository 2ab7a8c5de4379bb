#!/usr/bin/env python3
"""A YubiKey validation service (protocol 2.0) for the tests, on 127.0.0.1
over HTTPS. It checks the signature of signed requests, answers OK for an
OTP it has not seen and REPLAYED_OTP for one it has, and signs every answer
with the client's key. --mode changes the answer:

  ok            as above
  bad_otp       status=BAD_OTP
  backend       status=BACKEND_ERROR
  bad_sig       the answer is signed with another key
  other_otp     a correctly signed OK answer that names another OTP
  other_nonce   a correctly signed OK answer that names another nonce
  slow          as ok, but the answer comes a second after the request is
                logged

Each request is appended to --log as one line of JSON. When the service
listens, its port is written to --ready.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_service import serve


def sign(key, fields):
    text = "&".join("%s=%s" % (k, fields[k]) for k in sorted(fields))
    return base64.b64encode(hmac.new(key, text.encode(), hashlib.sha1).digest()).decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--api-key-hex", required=True)
    ap.add_argument("--mode", default="ok")
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()

    key = bytes.fromhex(args.api_key_hex)
    seen = set()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            entry = {"path": url.path, "query": q}
            status = None
            if "h" in q:
                given = q.pop("h")
                if sign(key, q) != given:
                    status = "BAD_SIGNATURE"
            otp = q.get("otp", "")
            nonce = q.get("nonce", "")
            if status is None:
                with lock:
                    if args.mode == "bad_otp":
                        status = "BAD_OTP"
                    elif args.mode == "backend":
                        status = "BACKEND_ERROR"
                    elif otp in seen:
                        status = "REPLAYED_OTP"
                    else:
                        seen.add(otp)
                        status = "OK"
            entry["status"] = status
            with lock, open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            if args.mode == "slow":
                time.sleep(1)

            fields = {
                "t": datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ0000"),
                "otp": otp,
                "nonce": nonce,
                "status": status,
            }
            if status == "OK":
                fields["sl"] = "100"
            if args.mode == "other_otp":
                fields["otp"] = otp[:12] + "c" * (len(otp) - 12)
            elif args.mode == "other_nonce":
                fields["nonce"] = "0" * len(nonce) if nonce else "0" * 32
            signing_key = b"another key entirely" if args.mode == "bad_sig" else key
            fields["h"] = sign(signing_key, {k: v for k, v in fields.items()})
            body = "".join("%s=%s\r\n" % (k, v) for k, v in fields.items()).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    serve(Handler, args.port, args.cert, args.key, args.ready)


if __name__ == "__main__":
    sys.exit(main())
