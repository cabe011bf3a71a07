"""The project's own pages (docs/), read by the tests that run their
examples as the pages have them."""
import os
import re

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


def text(page):
    """The page's whole text (page: a file name under docs/)."""
    with open(os.path.join(DOCS, page)) as file:
        return file.read()


def part(page, marker):
    """The page's text from the marker on."""
    whole = text(page)
    return whole[whole.index(marker):]


def indented_blocks(part_text):
    """The blocks indented by four spaces (Markdown's code blocks) in the
    text, in order, each without its indent and ending in a line end."""
    return ["\n".join(line[4:] for line in block.splitlines()) + "\n"
            for block in re.findall(r"\n\n((?:    .*\n)+)", part_text)]
