#!/usr/bin/python3
"""The Home Assistant automation of docs/monitoring.md, as Home Assistant would load it.

    /usr/bin/python3 export/tests/ha_automation_doc_test.py docs/monitoring.md

The block that follows the line "# automations.yaml" (indented by four spaces, as every
example of the page) must parse as YAML (python3-yaml) into a list of automations, each with an
alias, triggers and actions; and it must say what the page says it does: a numeric_state
trigger above a limit for 10 minutes, on the same entity as a trigger for unavailable, and a
notify action.
"""

import sys

import yaml


def block(text, marker):
    """The indented example that opens with the line `marker`, without its indent."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == marker)
    out = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        out.append(line[4:])
    return "\n".join(out).rstrip() + "\n"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        try:
            automations = yaml.safe_load(block(f.read(), "# automations.yaml"))
        except yaml.YAMLError as e:
            sys.exit(f"ha_automation_doc_test: the automation is no YAML: {e}")
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    check(isinstance(automations, list) and automations, "not a list of automations")
    for a in automations or []:
        check(isinstance(a, dict) and {"alias", "triggers", "actions"} <= a.keys(),
              f"an automation without alias, triggers or actions: {a}")
    triggers = [t for a in automations for t in a.get("triggers", [])]
    numeric = [t for t in triggers if t.get("trigger") == "numeric_state"]
    check(len(numeric) == 1 and isinstance(numeric[0].get("above"), (int, float)) and
          numeric[0].get("for") == {"minutes": 10},
          f"no numeric_state trigger above a limit for 10 minutes: {triggers}")
    gone = [t for t in triggers if t.get("trigger") == "state" and t.get("to") == "unavailable"]
    check(len(gone) == 1 and numeric and gone[0].get("entity_id") == numeric[0].get("entity_id"),
          f"no trigger for the same sensor unavailable: {triggers}")
    actions = [x for a in automations for x in a.get("actions", [])]
    check(any(str(x.get("action", "")).startswith("notify.") for x in actions),
          f"no notification among the actions: {actions}")
    for f in failures:
        print(f"ha_automation_doc_test: {f}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
