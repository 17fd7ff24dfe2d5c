#!/usr/bin/env python3
"""Checks the relative links of the documentation.

Every relative link in README.md, docs/*.md, python/README.md and
node/README.md must name a file or folder of the checkout, and a #anchor on a
Markdown page must name one of that page's headings (GitHub's slugs). Links
with a scheme (https:, mailto:) are left alone; so is anything inside code.

Usage: check_links.py [CHECKOUT]   (default: the checkout holding this file)
Prints one line per broken link and exits with 1 when there is any.
"""

import re
import sys
from pathlib import Path

PAGES = ["README.md", "docs/*.md", "python/README.md", "node/README.md"]

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
# [text](target "title") and ![alt](target); the text may hold `code` and
# one level of brackets.
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """Yields (line number, line) outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = text.lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page, cache={}):
    if page not in cache:
        seen = {}
        found = set()
        for _, line in prose_lines(page.read_text(encoding="utf-8")):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[page] = found
    return cache[page]


def links(page):
    """Yields (line number, target) for every link on the page."""
    for number, line in prose_lines(page.read_text(encoding="utf-8")):
        m = DEFINITION.match(line)
        if m:
            yield number, m.group(1)
            continue
        for m in INLINE.finditer(CODE_SPAN.sub("", line)):
            yield number, m.group(1)


def broken(root, page, target):
    """Why the link is broken, or None."""
    if not target or SCHEME.match(target):
        return None
    path, _, anchor = target.partition("#")
    dest = page if not path else (page.parent / path).resolve()
    if path.startswith("/"):
        return "an absolute path: links must be relative"
    if not dest.exists():
        return "no such file"
    if root not in dest.parents and dest != root:
        return "outside the checkout"
    if anchor and dest.suffix == ".md" and anchor not in anchors(dest):
        return f"no heading #{anchor} in {dest.relative_to(root)}"
    return None


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parents[2]).resolve()
    pages = sorted({p for pattern in PAGES for p in root.glob(pattern)})
    if not pages:
        print(f"no documentation found under {root}", file=sys.stderr)
        return 1
    failures = 0
    count = 0
    for page in pages:
        for number, target in links(page):
            count += 1
            why = broken(root, page, target)
            if why:
                failures += 1
                print(f"{page.relative_to(root)}:{number}: {target}: {why}")
    print(f"{count} links on {len(pages)} pages, {failures} broken")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
