#!/usr/bin/env python3
"""The typographic pass written again with Python's re, as an oracle for the app's own.

Reads JSON lines {"lang": ..., "text": ...} on stdin and writes one JSON string per line.
The character classes are spelled out: Python's \\s and \\d are Unicode-wide, the pass's are
ASCII ("\\s" is tab, line feed, form feed, carriage return and space).
"""
import json
import re
import sys

WS = "\t\n\f\r "
NB = "\u00a0"
RU_SHORT = re.compile("(^|[" + WS + "(«—–" + NB + "])([А-Яа-яЁё]{1,2}|[Бб]ез|[Дд]ля|[Пп]ри|[Пп]ро|[Пп]од|[Нн]ад|[Оо]бо|[0-9]{1,2}) ")
EN_SHORT = re.compile("(^|[" + WS + "(“—–" + NB + "])([A-Za-z]{1,2}|[0-9]{1,2}) ")
HYPHEN = re.compile("(^|[" + WS + "(«“—" + NB + "])([A-Za-zА-Яа-яЁё]{1,3})-([a-zа-яё])")


def bind_last(line):
    sp = line.rfind(" ")
    if sp < 0:
        return line
    tail = line[sp + 1:]
    if NB in tail and len(tail) > 6:
        return line
    return line[:sp] + NB + tail


def nb_now(lang, text):
    short = RU_SHORT if lang == "ru" else EN_SHORT
    for _ in range(3):
        text = short.sub(lambda m: m.group(1) + m.group(2) + NB, text)
    text = text.replace(" —", NB + "—")
    text = HYPHEN.sub(lambda m: m.group(1) + m.group(2) + "\u2011" + m.group(3), text)
    out = []
    for line in text.split("\n"):
        out.append(bind_last(line) if line.count(" ") + line.count(NB) > 1 else line)
    return "\n".join(out)


for raw in sys.stdin:
    item = json.loads(raw)
    print(json.dumps(nb_now(item["lang"], item["text"])))
