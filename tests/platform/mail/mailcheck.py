#!/usr/bin/env python3
"""Reads one mail on standard input and reports what a real MIME and HTML
parser make of it, one "key<TAB>value" line per fact (backslash and line
breaks in values escaped as \\\\, \\n, \\r):

  from / to / subject     header values as decoded by email.policy.default
  date                    the Date header as an ISO 8601 time
  content_type, charset, mime_version, x_mailer, auto_submitted
  header_names            the header field names in order, joined by ","
  defect                  every defect the parser found (message or header)
  body_utf8               1 when the body decodes as strict UTF-8
  html_lang               the lang attribute of <html>
  html_error              a tag that does not nest, or one left open
  link                    each <a href> in document order (entities decoded)
  text                    the visible text, block elements apart, white space collapsed
"""
import email
import email.policy
import sys
from html.parser import HTMLParser

BLOCK = {"address", "blockquote", "br", "div", "h1", "h2", "h3", "h4", "hr", "li", "ol", "p", "table",
         "tbody", "td", "tfoot", "th", "thead", "tr", "ul"}
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


def out(key, value):
    value = str(value).replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    sys.stdout.write(f"{key}\t{value}\n")


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.links, self.text, self.errors, self.lang = [], [], [], [], None

    def handle_starttag(self, tag, attrs):
        if tag in BLOCK:
            self.text.append(" ")
        a = dict(attrs)
        if tag == "html":
            self.lang = a.get("lang")
        if tag == "a":
            self.links.append(a.get("href", ""))
        if tag not in VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if tag in BLOCK:
            self.text.append(" ")
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.errors.append(f"unexpected </{tag}> (open: {'/'.join(self.stack)})")
            return
        self.stack.pop()

    def handle_data(self, data):
        if self.stack and self.stack[-1] in ("style", "script", "title"):
            return
        self.text.append(data)


def main():
    raw = sys.stdin.buffer.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for d in msg.defects:
        out("defect", type(d).__name__)
    names = []
    for name, value in msg.items():
        names.append(name)
        for d in getattr(value, "defects", ()):
            out("defect", f"{name}: {type(d).__name__}")
    out("header_names", ",".join(names))
    for key, header in (("from", "From"), ("to", "To"), ("subject", "Subject"),
                        ("mime_version", "MIME-Version"), ("x_mailer", "X-Mailer"),
                        ("auto_submitted", "Auto-Submitted")):
        if msg[header] is not None:
            out(key, str(msg[header]))
    if msg["Date"] is not None:
        out("date", msg["Date"].datetime.isoformat())
    out("content_type", msg.get_content_type())
    out("charset", msg.get_content_charset())
    body = msg.get_payload(decode=True) or b""
    try:
        html = body.decode("utf-8", errors="strict")
        out("body_utf8", 1)
    except UnicodeDecodeError:
        html = body.decode("utf-8", errors="replace")
        out("body_utf8", 0)
    page = Page()
    page.feed(html)
    page.close()
    if page.lang is not None:
        out("html_lang", page.lang)
    for e in page.errors:
        out("html_error", e)
    if page.stack:
        out("html_error", "left open: " + "/".join(page.stack))
    for link in page.links:
        out("link", link)
    out("text", " ".join("".join(page.text).split()))


main()
