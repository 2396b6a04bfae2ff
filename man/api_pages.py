#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the section 3 manual pages of the public headers.

usage: api_pages.py --include DIR --out DIR --version X.Y.Z

One page per header (include/kxvisa/sem.h gives kxvisa_sem.3, include/visa.h
gives visa.3): the header's opening comment as the description, every
exported function in the synopsis, and each group of exports with the
comment that stands before it. Every exported function also gets a page of
its own name that sources the header's page (".so man3/kxvisa_sem.3"), so
that "man visaSemAlloc" finds it. Only the standard library is used.
"""
import argparse
import os
import re
import sys

EXPORT_MACROS = ("KXVISA_EXPORT", "KXVISA_CORE_EXPORT")
NOISE = re.compile(r"\b(KXVISA_EXPORT|KXVISA_CORE_EXPORT|_VI_FUNC|_VI_FUNCC)\b\s*")
WIDTH = 76


def comment_text(raw):
    """The lines of a comment without its markers."""
    if raw.startswith("//"):
        return [re.sub(r"^//\s?", "", line.strip()) for line in raw.splitlines()]
    body = raw[2:-2]
    lines = []
    for line in body.splitlines():
        line = re.sub(r"^\s*\*(?!/) ?", "", line.rstrip())
        lines.append(line)
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def tokens(text):
    """("comment", text) and ("stmt", text) items in order; preprocessor
    lines, the extern "C" braces and the declaration-block macros dropped."""
    items = []
    i, n = 0, len(text)
    stmt, depth = "", 0
    while i < n:
        if not stmt.strip() and text[i:].lstrip(" \t").startswith("#") and (i == 0 or text[i - 1] == "\n"):
            while i < n:  # a preprocessor line, with its continuations
                end = text.find("\n", i)
                end = n if end < 0 else end
                line, i = text[i:end], end + 1
                if not line.rstrip().endswith("\\"):
                    break
            continue
        if text.startswith("/*", i) or text.startswith("//", i):
            block = text.startswith("/*", i)
            end = text.find("*/" if block else "\n", i + 2)
            end = n if end < 0 else end + (2 if block else 0)
            if not stmt.strip():
                previous = items[-1] if items else None
                # Consecutive // lines form one comment.
                if (not block and previous and previous[0] == "comment" and previous[1].startswith("//")
                        and text[previous[2]:i].strip(" \t") == "\n"):
                    items[-1] = ("comment", previous[1] + "\n" + text[i:end], end)
                else:
                    items.append(("comment", text[i:end], end))
            i = end
            continue
        c = text[i]
        depth += c == "{"
        depth -= c == "}"
        stmt += c
        i += 1
        if depth < 0 or re.fullmatch(r"\s*(extern\s+\"C\"\s*\{|KXVISA_(BEGIN|END)_DECLS\s)", stmt):
            stmt, depth = "", 0
        elif depth == 0 and c == ";":
            items.append(("stmt", stmt, i))
            stmt = ""
    return items


def parse(text):
    """The opening comment and the (comment lines, [prototypes]) groups."""
    opening = None
    groups = []
    pending = []
    for kind, body, _ in tokens(text):
        if kind == "comment":
            # The licence line says nothing about the interface.
            lines = [line for line in comment_text(body) if "SPDX-License-Identifier:" not in line]
            if not any(line.strip() for line in lines):
                continue
            if opening is None:
                opening = lines
            else:
                pending.append(lines)
            continue
        decl = " ".join(body.split())
        if decl.split(" ", 1)[0] in EXPORT_MACROS and "(" in decl:
            proto = NOISE.sub("", decl)
            if pending or not groups:
                groups.append(([line for c in pending for line in c + [""]], []))
            groups[-1][1].append(proto)
        pending = []
    return opening or [], groups


def function_name(proto):
    return re.search(r"(\w+)\s*\(", proto).group(1)


def roff_text(line):
    line = line.replace("\\", "\\e")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def roff_code(line):
    return roff_text(line).replace("-", "\\-")


def wrap_proto(proto):
    """The prototype broken after commas to fit the page, continuation lines
    aligned after the opening parenthesis."""
    if len(proto) <= WIDTH:
        return [proto]
    open_at = proto.index("(") + 1
    lines, current = [], proto[:open_at]
    for part in re.split(r"(?<=,) ", proto[open_at:]):
        if len(current) + len(part) > WIDTH and current.strip():
            lines.append(current.rstrip())
            current = " " * min(open_at, 24)
        current += part + " "
    lines.append(current.rstrip())
    return lines


def paragraphs(lines):
    """Comment lines as roff paragraphs: indented blocks stay as they are."""
    out, block = [], []

    def flush():
        if not block:
            return
        if any(re.match(r"^\s{2,}\S", b) for b in block):
            out.append(".PP\n.EX\n" + "\n".join(roff_text(b) for b in block) + "\n.EE")
        else:
            out.append(".PP\n" + "\n".join(roff_text(b.strip()) for b in block))
        block.clear()

    for line in lines:
        if line.strip():
            block.append(line)
        else:
            flush()
    flush()
    return out


def page(rel, opening, groups, version, all_pages):
    base = os.path.splitext(rel)[0].replace("/", "_")
    summary, rest = [], []
    for k, line in enumerate(opening):
        if not line.strip():
            rest = opening[k + 1:]
            break
        summary.append(line.strip())
    summary = " ".join(summary)
    m = re.match(r"^\S+\s+-\s+(.*)$", summary)
    summary = m.group(1) if m else summary
    summary = summary.rstrip(".")
    library = ("KX-VISA core library (libkxvisa, \\-lkxvisa)" if "/" not in rel
               else "KX-VISA services library (libkxvisasvc, \\-lkxvisasvc)")
    out = [
        '.TH %s 3 "" "KX-VISA %s" "KX-VISA Library Functions"' % (base.upper(), version),
        ".SH NAME",
        "%s \\- %s" % (base, roff_text(summary)),
        ".SH LIBRARY",
        library,
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <%s>" % rel,
    ]
    protos = [p for _, ps in groups for p in ps]
    if protos:
        out.append(".PP")
        for p in protos:
            out.extend(roff_code(line) for line in wrap_proto(p))
    out.append(".fi")
    out.append(".SH DESCRIPTION")
    out.extend(paragraphs(rest) or [".PP", "The declarations of %s." % roff_text(rel)])
    if any(comment for comment, _ in groups):
        out.append(".SH FUNCTIONS")
        for comment, ps in groups:
            out.extend(paragraphs(comment))
            out.append(".PP\n.EX")
            for p in ps:
                out.extend(roff_code(line) for line in wrap_proto(p))
            out.append(".EE")
    others = sorted(p for p in all_pages if p != base)
    out.append(".SH SEE ALSO")
    out.append(",\n".join(".BR %s (3)" % p for p in others + ["kxvisa"]).replace(".BR kxvisa (3)", ".BR kxvisa (1)")
               + ",\n.BR visaconf.ini (5)")
    return base, "\n".join(out) + "\n", [function_name(p) for p in protos]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--include", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--version", required=True)
    args = ap.parse_args()
    headers = []
    for root, _, files in os.walk(args.include):
        for f in files:
            if f.endswith(".h"):
                headers.append(os.path.relpath(os.path.join(root, f), args.include))
    headers.sort()
    names = [os.path.splitext(h)[0].replace("/", "_") for h in headers]
    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):
        if old.endswith(".3"):
            os.remove(os.path.join(args.out, old))
    seen = {}
    for rel in headers:
        with open(os.path.join(args.include, rel), encoding="utf-8") as f:
            opening, groups = parse(f.read())
        base, text, functions = page(rel, opening, groups, args.version, names)
        with open(os.path.join(args.out, base + ".3"), "w", encoding="utf-8") as f:
            f.write(text)
        for fn in functions:
            if fn in names or fn in seen:
                continue
            seen[fn] = base
            with open(os.path.join(args.out, fn + ".3"), "w", encoding="utf-8") as f:
                f.write(".so man3/%s.3\n" % base)
    return 0


if __name__ == "__main__":
    sys.exit(main())
