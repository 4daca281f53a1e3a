#!/usr/bin/env python3
"""Checks a support report the app saved, on its own terms.

    reportcheck.py FOLDER [--size N --sha256 HEX] [--no-log] [--urls FILE]

FOLDER holds exactly one "NUMIR report YYYY-MM-DD HHMM.txt". With --size and --sha256 the
connection log beside it ("NUMIR connection log <same stamp>.json") must be the service's
export byte for byte; with --no-log the report must say that no log came. --urls names a file
of the addresses the app opened, one a line: every mailto: and tg: address is decoded and its
draft must name the report (and the log). Exits 0 when everything holds, else 1 with the
reasons on stderr. Uses only hashlib, json and urllib of the standard library.
"""

import argparse
import hashlib
import json
import os
import re
import sys
import urllib.parse

REPORT_RE = re.compile(r"^NUMIR report (\d{4}-\d{2}-\d{2} \d{4})\.txt$")
RFC3339_RE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")
UNAVAILABLE = "Connection log: not available"


def check_report(folder, want_size, want_sha, no_log, problems):
    names = sorted(n for n in os.listdir(folder) if REPORT_RE.match(n))
    if len(names) != 1:
        problems.append("want one report file in %s, found %d" % (folder, len(names)))
        return None, None
    report = names[0]
    stamp = REPORT_RE.match(report).group(1)
    log = "NUMIR connection log %s.json" % stamp
    with open(os.path.join(folder, report), "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")
    if not text.endswith("\r\n"):
        problems.append("the report does not end with CR LF")
    body = text[:-2] if text.endswith("\r\n") else text
    lines = body.split("\r\n")
    for i, line in enumerate(lines):
        if "\r" in line or "\n" in line:
            problems.append("line %d holds a bare CR or LF" % (i + 1))
        if any(ord(c) < 0x20 or ord(c) == 0x7F for c in line):
            problems.append("line %d holds a control character" % (i + 1))
    if len(lines) < 4 or lines[0] != "NUMIR support report" or lines[2] != "":
        problems.append("the report's head is not the title, the time and an empty line")
    elif not RFC3339_RE.match(lines[1]):
        problems.append("the report's time %r is not RFC 3339" % lines[1])
    for prefix in ("App: ", "Service: ", "Service answering: ", "Phase: "):
        if not any(l.startswith(prefix) for l in lines):
            problems.append("no line starting %r" % prefix)
    last = lines[-1]
    log_path = os.path.join(folder, log)
    if no_log:
        if last != UNAVAILABLE:
            problems.append("the last line is %r, want %r" % (last, UNAVAILABLE))
        if os.path.exists(log_path):
            problems.append("a log was written although none came")
        return report, None
    if last != "Connection log: " + log:
        problems.append("the last line is %r, want the log's name" % last)
    if not os.path.exists(log_path):
        problems.append("no log %r beside the report" % log)
        return report, log
    with open(log_path, "rb") as f:
        data = f.read()
    if want_size is not None and len(data) != want_size:
        problems.append("the log holds %d bytes, the service sent %d" % (len(data), want_size))
    if want_sha is not None and hashlib.sha256(data).hexdigest() != want_sha.lower():
        problems.append("the log's SHA-256 is not the service's")
    try:
        doc = json.loads(data.decode("utf-8"))
        if doc.get("kind") != "numir.windows.diagnostics":
            problems.append("the log's kind is %r" % doc.get("kind"))
        sv = doc.get("schemaVersion")
        if not isinstance(sv, int) or isinstance(sv, bool) or sv < 1:
            problems.append("the log's schemaVersion is %r" % sv)
    except (ValueError, RecursionError, AttributeError) as e:
        problems.append("the log does not read as the export: %s" % e)
    return report, log


def draft_of(url):
    if url.startswith("mailto:"):
        query = url.split("?", 1)[1] if "?" in url else ""
        fields = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        return urllib.parse.unquote(fields.get("body", ""), errors="strict")
    if url.startswith("tg:"):
        query = urllib.parse.urlsplit(url).query
        fields = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        return urllib.parse.unquote(fields.get("text", ""), errors="strict")
    return None


def check_urls(path, report, log, problems):
    with open(path, encoding="utf-8") as f:
        urls = [l.rstrip("\n") for l in f if l.strip()]
    drafts = [(u, draft_of(u)) for u in urls]
    drafts = [(u, d) for u, d in drafts if d is not None]
    if not drafts:
        problems.append("no mailto: or tg: address was opened")
    for url, draft in drafts:
        for ch in url.split("?", 1)[-1]:
            if ch in " \r\n\"<>\\^`{|}":
                problems.append("the address holds an unencoded %r" % ch)
                break
        if report and report not in draft:
            problems.append("the draft does not name %r" % report)
        if log and log not in draft:
            problems.append("the draft does not name %r" % log)
        if draft.startswith("@"):
            problems.append("the draft starts with an at sign")


def main(argv):
    ap = argparse.ArgumentParser(description="Checks a saved support report.")
    ap.add_argument("folder")
    ap.add_argument("--size", type=int)
    ap.add_argument("--sha256")
    ap.add_argument("--no-log", action="store_true")
    ap.add_argument("--urls")
    a = ap.parse_args(argv)
    problems = []
    report, log = check_report(a.folder, a.size, a.sha256, a.no_log, problems)
    if a.urls:
        check_urls(a.urls, report, log, problems)
    for p in problems:
        print("reportcheck: " + p, file=sys.stderr)
    if not problems:
        print("reportcheck: %s holds a whole report" % a.folder)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
