#!/usr/bin/env python3
"""A stand-in for the Codex app-server, for what the real one cannot be made
to do. Usage: fake_app_server.py MODE RECORD_FILE [app-server arguments...]

Every line received is appended to RECORD_FILE; the first line written there
is the JSON list of this program's own arguments after RECORD_FILE.

Modes (how requests other than "initialize" are answered):
  plain        result {"echo": <method>, "params": <params>}
  string-id    the id sent back as a JSON string
  no-result    an answer with only "id"
  null-result  "result": null
  error-null   "error": null together with a result
  resume-busy  an error whose message mentions an active writer
  reverse      holds two requests, answers the second first
  die          exits on the first request without answering
  long=N       first writes one line of exactly N bytes (line feed included)
               holding a notification, then answers like plain
  noise        first writes lines that are not packets, then a notification
               and a server request with a string id; answers the call
               with the answer it got to that request
  linger       answers like plain and keeps running after its input ends
  exit         exits at once, before reading anything
  silent       never answers, not even "initialize"
  bad-init     answers "initialize" with a result that is not an object
  deaf         answers "initialize", then stops reading its input for good
  ask-deaf     answers "initialize"; on a message with method "go" stops
               reading, waits for the file RECORD_FILE.go, then sends a
               server request and never reads again
"""
import json
import os
import sys
import time

mode = sys.argv[1]
record = open(sys.argv[2], "a", buffering=1)
record.write(json.dumps(sys.argv[3:]) + "\n")
out = sys.stdout


def send(obj, end="\n"):
    out.write(json.dumps(obj) + end)
    out.flush()


if mode == "exit":
    sys.exit(0)

held = []
for raw in sys.stdin:
    record.write(raw)
    msg = json.loads(raw)
    if mode == "ask-deaf" and msg.get("method") == "go":
        while not os.path.exists(sys.argv[2] + ".go"):
            time.sleep(0.01)
        send({"id": 7, "method": "item/tool/requestUserInput", "params": {}})
        while True:
            time.sleep(1)
    if "id" not in msg:
        continue
    if mode == "silent":
        continue
    if msg.get("method") == "initialize":
        if mode == "bad-init":
            send({"id": msg["id"], "result": 5})
            continue
        send({"id": msg["id"], "result": {"codexHome": "/nowhere", "userAgent": "fake"}})
        if mode == "deaf":
            while True:
                time.sleep(1)
        continue
    if "method" not in msg:
        continue  # an answer to our own request (noise mode reads it below)
    rid, method = msg["id"], msg["method"]
    plain = {"id": rid, "result": {"echo": method, "params": msg.get("params")}}
    if mode == "plain" or mode == "linger":
        send(plain, end="\r\n")
    elif mode == "string-id":
        send({"id": str(rid), "result": {}})
    elif mode == "no-result":
        send({"id": rid})
    elif mode == "null-result":
        send({"id": rid, "result": None})
    elif mode == "error-null":
        send({"error": None, "id": rid, "result": {"ok": True}})
    elif mode == "resume-busy":
        send({"id": rid, "error": {"code": -32600, "message": "thread has an ACTIVE Writer elsewhere"}})
    elif mode == "reverse":
        held.append(plain)
        if len(held) == 2:
            send(held[1])
            send(held[0])
            held = []
    elif mode == "die":
        sys.exit(3)
    elif mode.startswith("long="):
        n = int(mode[5:])
        head = '{"method":"long","params":"'
        tail = '"}'
        pad = n - 1 - len(head) - len(tail)
        out.write(head + "x" * pad + tail + "\n")
        send(plain)
    elif mode == "noise":
        out.write("not json\n[1,2]\n\n\"text\"\n{\"method\": 5}\n")
        send({"method": "note/one", "params": {"n": 1}})
        send({"id": "srv-1", "method": "item/commandExecution/requestApproval", "params": {}})
        answer = json.loads(sys.stdin.readline())
        record.write(json.dumps(answer) + "\n")
        send({"id": rid, "result": {"answer": answer}})
    else:
        send({"id": rid, "error": {"code": -1, "message": "unknown mode"}})

if mode == "linger":
    while True:
        time.sleep(1)
