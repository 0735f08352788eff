#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# What a screen reader finds in the running window, through AT-SPI:
#   a11y.py tree     every control that takes focus is named, no two alike;
#                    what Frame1 covers is not showing; the folder box is a
#                    button, the unit options one named group, the switches
#                    say what they do; prints the folder box
#   a11y.py menu     the result list's context menu and its items
#   a11y.py check    the Check drive window: every input named, no two alike
#   a11y.py press NAME          presses the button of that name
#   a11y.py verdict SECONDS     waits for the Check drive verdict and prints it
import sys
import time

import pyatspi


def app():
    for _ in range(100):
        desktop = pyatspi.Registry.getDesktop(0)
        for a in desktop:
            if a is not None and a.name and a.name.lower().startswith("zindrelfilemaker"):
                return a
        time.sleep(0.1)
    sys.exit("a11y: the program is not on the accessibility bus")


def walk(node, out):
    out.append(node)
    for child in node:
        if child is not None:
            walk(child, out)
    return out


def states(node):
    return node.getState()


INPUTS = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TEXT,
          pyatspi.ROLE_SCROLL_BAR, pyatspi.ROLE_LIST, pyatspi.ROLE_ENTRY}


def tree():
    nodes = walk(app(), [])
    names = []
    for n in nodes:
        s = states(n)
        if n.getRole() in INPUTS and s.contains(pyatspi.STATE_FOCUSABLE) and s.contains(pyatspi.STATE_SHOWING):
            if not n.name:
                sys.exit("a11y: a %s has no name" % n.getRoleName())
            names.append(n.name)
    if len(names) < 12:
        sys.exit("a11y: only %d named inputs: %s" % (len(names), names))
    if len(set(names)) != len(names):
        sys.exit("a11y: names are not unique: %s" % sorted(names))
    for n in nodes:
        if n.name == "1Gbyte X" and states(n).contains(pyatspi.STATE_SHOWING):
            sys.exit("a11y: the fill plan under Frame1 is reported as showing")
    folder = [n for n in nodes if n.description.startswith("The folder the junk files go to")]
    if not folder:
        sys.exit("a11y: no folder box")
    if folder[0].getRole() != pyatspi.ROLE_PUSH_BUTTON:
        sys.exit("a11y: the folder box is a %s, not a button" % folder[0].getRoleName())
    actions = folder[0].queryAction()
    if "Press" not in [actions.getName(i) for i in range(actions.nActions)]:
        sys.exit("a11y: the folder box cannot be pressed")
    units = [n for n in nodes if n.getRole() == pyatspi.ROLE_RADIO_BUTTON and n.name in ("byte", "Kbyte", "Mbyte")]
    groups = {n.parent.name for n in units}
    if len(units) != 3 or groups != {"Unit of the file size"}:
        sys.exit("a11y: the unit options are in %s, not one group named for them" % sorted(groups))
    for box in ("RndData", "FlgmentFile"):
        found = [n for n in nodes if n.getRole() == pyatspi.ROLE_CHECK_BOX and n.name == box]
        if not found or not found[0].description:
            sys.exit("a11y: %s says nothing of what it does" % box)
    print(folder[0].name)


def menu():
    items = []
    for _ in range(50):
        items = [n.name for n in walk(app(), []) if n.getRole() == pyatspi.ROLE_MENU_ITEM]
        if all(any(i.startswith(want) for i in items)
               for want in ("Copy", "Save as CSV", "Speed graph", "Check drive")):
            print("menu: " + ", ".join(items))
            return
        time.sleep(0.1)
    sys.exit("a11y: the context menu's items are not in the tree: %s" % items)


def check_window():
    seen = []
    for _ in range(100):
        seen = [(n.getRoleName(), n.name) for n in app() if n is not None]
        for n in app():
            if n is not None and n.name.startswith("Check drive"):
                return n
        time.sleep(0.1)
    sys.exit("a11y: no Check drive window in the tree: %s" % seen)


def check():
    names = []
    for n in walk(check_window(), []):
        s = states(n)
        if n.getRole() in INPUTS and s.contains(pyatspi.STATE_FOCUSABLE) and s.contains(pyatspi.STATE_SHOWING):
            if not n.name:
                sys.exit("a11y: a %s of the check window has no name" % n.getRoleName())
            names.append(n.name)
    for want in ("Change folder", "Start", "Stop", "Delete the check's files", "Save report", "Copy"):
        if want not in names:
            sys.exit("a11y: the check window has no input named %r: %s" % (want, names))
    if len(set(names)) != len(names):
        sys.exit("a11y: the check window's names are not unique: %s" % sorted(names))
    print("check: " + ", ".join(names))


def press(name):
    for _ in range(100):
        for n in walk(check_window(), []):
            if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == name and states(n).contains(pyatspi.STATE_ENABLED):
                n.queryAction().doAction(0)
                return
        time.sleep(0.1)
    sys.exit("a11y: no button %r to press" % name)


def verdict(seconds):
    end = time.time() + float(seconds)
    while time.time() < end:
        for n in walk(check_window(), []):
            if n.description == "Verdict" and n.name:
                if not states(n).contains(pyatspi.STATE_FOCUSED):
                    sys.exit("a11y: the verdict appeared without the focus: a screen reader would not read it")
                print(n.name)
                return
        time.sleep(0.2)
    sys.exit("a11y: no verdict within %s s" % seconds)


commands = {"tree": tree, "menu": menu, "check": check}
if sys.argv[1] == "press":
    press(sys.argv[2])
elif sys.argv[1] == "verdict":
    verdict(sys.argv[2])
else:
    commands[sys.argv[1]]()
