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
  file-approval
               plays one conversation: "thread/start" and "turn/start" are
               answered as a safe workspace-write Codex would, then the turn
               announces a new file a.txt in the conversation's folder and
               asks for its approval (server request id 90); the turn runs
               until its end is asked for ("turn/interrupt")
  file-approval-updated
               the same, and right after the approval request the change is
               updated ("item/fileChange/patchUpdated") to other content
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

THREAD, TURN, ITEM = "th-fake", "turn-fake", "item-fake"
conversation = {}


def thread_record():
    cwd = conversation.get("cwd", "")
    return {"id": THREAD, "cwd": cwd, "preview": "", "source": "vscode", "updatedAt": 1,
            "status": {"type": "idle"}, "canAcceptDirectInput": True,
            "environments": [{"environmentId": "local", "cwd": cwd,
                              "runtimeWorkspaceRoots": [cwd]}]}


def change(diff):
    return [{"path": conversation["cwd"] + "/a.txt", "kind": {"type": "add"}, "diff": diff}]


def play(rid, method, params):
    """The file-approval modes' answer to one call."""
    if method == "thread/start":
        conversation["cwd"] = params["cwd"]
        cwd = params["cwd"]
        send({"id": rid, "result": {
            "thread": thread_record(), "cwd": cwd, "approvalPolicy": "on-request",
            "approvalsReviewer": "user",
            "sandbox": {"type": "workspaceWrite", "writableRoots": [cwd], "networkAccess": False}}})
    elif method == "turn/start":
        conversation["running"] = True
        turn = {"id": TURN, "status": "inProgress"}
        send({"id": rid, "result": {"turn": turn}})
        send({"method": "turn/started", "params": {"threadId": THREAD, "turn": turn}})
        item = {"type": "fileChange", "id": ITEM, "status": "inProgress", "changes": change("+one\n")}
        send({"method": "item/started",
              "params": {"threadId": THREAD, "turnId": TURN, "item": item}})
        send({"id": 90, "method": "item/fileChange/requestApproval",
              "params": {"threadId": THREAD, "turnId": TURN, "itemId": ITEM,
                         "reason": None, "grantRoot": None}})
        if mode == "file-approval-updated":
            send({"method": "item/fileChange/patchUpdated",
                  "params": {"threadId": THREAD, "turnId": TURN, "itemId": ITEM,
                             "changes": change("+two\n")}})
    elif method == "turn/interrupt":
        conversation["running"] = False
        send({"id": rid, "result": {}})
        send({"method": "turn/completed", "params": {
            "threadId": THREAD, "turn": {"id": TURN, "status": "interrupted"}}})
    elif method == "thread/list":
        send({"id": rid, "result": {"data": [thread_record()]}})
    elif method == "thread/turns/list":
        status = "inProgress" if conversation.get("running") else "interrupted"
        send({"id": rid, "result": {"data": [{"id": TURN, "status": status}]}})
    elif method == "thread/items/list":
        send({"id": rid, "result": {"data": []}})
    else:
        send({"id": rid, "result": {}})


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
    if mode.startswith("file-approval"):
        play(rid, method, msg.get("params") or {})
    elif mode == "plain" or mode == "linger":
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
