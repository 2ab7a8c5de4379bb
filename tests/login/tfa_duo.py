#!/usr/bin/env python3
"""A Duo Auth API v2 service for the tests, on 127.0.0.1 over HTTPS.

Every request must carry a Date header in English RFC 2822 form and an
Authorization header whose HMAC-SHA1 signature over date, method, host,
path and the sorted, percent-encoded parameters matches the integration's
secret key; otherwise the answer is 401. The user name picks the story:

  allow-*    pre-authentication "allow"
  deny-*     pre-authentication "deny"
  enroll-*   pre-authentication "enroll"
  strange-*  pre-authentication "whatever"
  slow-*     every answer comes --delay seconds late
  broken-*   pre-authentication answers with a body that is not JSON
  other      "auth" with one phone that can push, call and take SMS:
             push -> allow, phone -> deny, sms -> "sent" (then passcode),
             passcode 123456 (or the one sent by SMS, 654321) -> allow,
             any other passcode -> deny

Each request is appended to --log as one line of JSON.
"""
import argparse
import base64
import email.utils
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_service import serve


def encode(s):
    return urllib.parse.quote(s, safe="~")


def canonical(date, method, host, path, params):
    args = "&".join("%s=%s" % (encode(k), encode(v)) for k, v in sorted(params.items()))
    return "\n".join([date, method.upper(), host.lower(), path, args])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ikey", required=True)
    ap.add_argument("--skey", required=True)
    ap.add_argument("--delay", type=float, default=5)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def answer(self, code, doc, raw=None):
            body = raw if raw is not None else json.dumps(doc).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def fail(self, code, number, message):
            self.answer(code, {"stat": "FAIL", "code": number, "message": message})

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length).decode()
            params = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
            date = self.headers.get("Date", "")
            host = self.headers.get("Host", "")
            entry = {"path": self.path, "params": params, "date": date,
                     "content_type": self.headers.get("Content-Type", ""),
                     "user_agent": self.headers.get("User-Agent", "")}
            problem = None
            try:
                parsed = email.utils.parsedate_to_datetime(date)
                if abs(parsed.timestamp() - time.time()) > 300:
                    problem = "date too far off"
            except Exception:
                problem = "date not in RFC 2822 English form"
            auth = self.headers.get("Authorization", "")
            if problem is None:
                try:
                    assert auth.startswith("Basic ")
                    user, sig = base64.b64decode(auth[6:]).decode().split(":", 1)
                    want = hmac.new(args.skey.encode(), canonical(date, "POST", host, self.path, params).encode(),
                                    hashlib.sha1).hexdigest()
                    if user != args.ikey or not hmac.compare_digest(sig, want):
                        problem = "bad signature"
                except Exception:
                    problem = "bad authorization header"
            entry["problem"] = problem
            with lock, open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            if problem:
                return self.fail(401, 40103, "Invalid signature in request credentials")

            user = params.get("username", "")
            if user.startswith("slow-"):
                time.sleep(args.delay)
            if self.path == "/auth/v2/preauth":
                if user.startswith("allow-"):
                    return self.answer(200, {"stat": "OK", "response": {"result": "allow", "status_msg": "Allowing unknown user"}})
                if user.startswith("deny-"):
                    return self.answer(200, {"stat": "OK", "response": {"result": "deny", "status_msg": "Access denied"}})
                if user.startswith("enroll-"):
                    return self.answer(200, {"stat": "OK", "response": {
                        "result": "enroll", "status_msg": "Enroll an authentication device to proceed %s%n",
                        "enroll_portal_url": "https://127.0.0.1/portal?code=x"}})
                if user.startswith("strange-"):
                    return self.answer(200, {"stat": "OK", "response": {"result": "whatever", "status_msg": "?"}})
                if user.startswith("broken-"):
                    return self.answer(200, None, raw=b"<html>not json</html>")
                return self.answer(200, {"stat": "OK", "response": {
                    "result": "auth", "status_msg": "Account is active",
                    "devices": [{"device": "DPFZRS9FB0D46QFTM891", "type": "phone", "number": "XXX-XXX-0100",
                                 "name": "", "capabilities": ["auto", "push", "sms", "phone", "mobile_otp"]}]}})
            if self.path == "/auth/v2/auth":
                factor = params.get("factor")
                if factor == "push":
                    return self.answer(200, {"stat": "OK", "response": {
                        "result": "allow", "status": "allow", "status_msg": "Success. Logging you in..."}})
                if factor == "phone":
                    return self.answer(200, {"stat": "OK", "response": {
                        "result": "deny", "status": "deny", "status_msg": "Call ended %s"}})
                if factor == "sms":
                    return self.answer(200, {"stat": "OK", "response": {
                        "result": "deny", "status": "sent", "status_msg": "New SMS passcodes sent %d"}})
                if factor == "passcode":
                    if params.get("passcode") in ("123456", "654321"):
                        return self.answer(200, {"stat": "OK", "response": {
                            "result": "allow", "status": "allow", "status_msg": "Success. Logging you in..."}})
                    return self.answer(200, {"stat": "OK", "response": {
                        "result": "deny", "status": "deny", "status_msg": "Incorrect passcode. Please try again."}})
                return self.fail(400, 40002, "Invalid request parameters")
            return self.fail(404, 40401, "Resource not found")

    serve(Handler, 0, args.cert, args.key, args.ready)


if __name__ == "__main__":
    sys.exit(main())
