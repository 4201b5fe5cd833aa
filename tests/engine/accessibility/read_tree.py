#!/usr/bin/python3
"""Reads the accessible tree of one application over AT-SPI, as a screen reader gets it, and
writes what a person navigates by as JSON: the headings, the lists with their items, the links,
and the link that has the keyboard focus.

Usage: read_tree.py PID OUTPUT   (AT_SPI_BUS_ADDRESS names the accessibility bus)
"""

import json
import sys

import pyatspi


def attributes_of(node):
    try:
        return dict(item.split(":", 1) for item in node.getAttributes() if ":" in item)
    except Exception:  # an object that went away while it was read
        return {}


def children_of(node):
    try:
        count = node.childCount
    except Exception:
        return []
    result = []
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            result.append(child)
    return result


def text_of(node):
    """The node's whole text, for telling which words a name leaves out."""
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return ""


def find_application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for application in children_of(desktop):
        try:
            if application.get_process_id() == pid:
                return application
        except Exception:
            continue
    return None


def find_document(node):
    """The web document under the application's windows (a breadth-first walk of the toolkit's
    few widgets)."""
    queue = [node]
    while queue:
        current = queue.pop(0)
        if current.getRole() == pyatspi.ROLE_DOCUMENT_WEB:
            return current
        queue.extend(children_of(current))
    return None


def describe(node):
    return {
        "role": node.getRoleName(),
        "name": node.name,
        "attributes": attributes_of(node),
    }


def matches(document, roles=(), states=()):
    """The objects of the document with one of `roles` and all of `states`, in document order, in
    one question to the page (the tree's collection interface, as screen readers use it for their
    lists of headings and links)."""
    collection = document.queryCollection()
    state_set = pyatspi.StateSet()
    for state in states:
        state_set.add(state)
    rule = collection.createMatchRule(
        state_set, collection.MATCH_ALL if states else collection.MATCH_NONE,
        {}, collection.MATCH_NONE,
        list(roles), collection.MATCH_ANY if roles else collection.MATCH_NONE,
        [], collection.MATCH_NONE, False)
    return collection.getMatches(rule, collection.SORT_ORDER_CANONICAL, 0, True)


def read(document):
    headings = []
    for heading in matches(document, roles=[pyatspi.ROLE_HEADING]):
        entry = describe(heading)
        entry["text"] = text_of(heading)
        headings.append(entry)
    lists = []
    for found in matches(document, roles=[pyatspi.ROLE_LIST]):
        items = [child for child in children_of(found) if child.getRole() == pyatspi.ROLE_LIST_ITEM]
        lists.append({"name": found.name, "items": len(items),
                      "itemAttributes": [attributes_of(item) for item in items[:3]]})
    links = []
    focused = None
    for link in matches(document, roles=[pyatspi.ROLE_LINK]):
        parent = link.parent
        links.append({"name": link.name, "parentRole": parent.getRoleName() if parent else None})
        # Asked of each link: the collection's own match by state does not answer in this engine.
        if link.getState().contains(pyatspi.STATE_FOCUSED):
            focused = describe(link)
            if parent is not None:
                focused["parent"] = describe(parent)
    return {"headings": headings, "lists": lists, "links": links, "focused": focused}


def main():
    pid, output = int(sys.argv[1]), sys.argv[2]
    application = find_application(pid)
    if application is None:
        sys.exit("no application of process %d on the accessibility bus" % pid)
    document = find_document(application)
    if document is None:
        sys.exit("the application shows no web document")
    with open(output, "w", encoding="utf-8") as out:
        json.dump(read(document), out)


if __name__ == "__main__":
    main()
