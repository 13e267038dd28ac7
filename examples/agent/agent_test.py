"""The agent's rules for which Operations it answers, and how."""

import unittest

import agent

NAME = "reference-agent"


def operation(phase=None, procedure="qelevent::init_node", claimed_by=None):
    labels = {"service.qel.vorn/operator": "uid-1"}
    if claimed_by:
        labels[agent.LABEL_AGENT] = claimed_by
    op = {"metadata": {"name": "op", "namespace": "shop", "resourceVersion": "7",
                       "labels": labels}}
    if procedure is not None:
        op["spec"] = {"procedure": procedure}
    if phase is not None:
        op["status"] = {"phase": phase, "reason": "for agent to pick up"}
    return op


class AnswerFor(unittest.TestCase):
    def test_which_operations_are_answered_and_with_what(self):
        rules = {"qelevent::init_service": "error", "qelevent::evict_node": agent.IGNORE}
        cases = [
            ("open and unclaimed", operation("waiting"), "done"),
            ("no status yet", operation(), "done"),
            ("claimed by this agent, not answered", operation("waiting", claimed_by=NAME), "done"),
            ("claimed by another agent", operation("waiting", claimed_by="other"), None),
            ("done", operation("done", claimed_by=NAME), None),
            ("error", operation("error"), None),
            ("cancelled", operation("cancelled"), None),
            ("a phase under way is open", operation("running", claimed_by=NAME), "done"),
            ("no spec yet", operation("waiting", procedure=None), None),
            ("empty procedure", operation("waiting", procedure=""), None),
            ("a rule of its own", operation("waiting", procedure="qelevent::init_service"),
             "error"),
            ("ignored", operation("waiting", procedure="qelevent::evict_node"), None),
        ]
        for what, op, want in cases:
            with self.subTest(what):
                self.assertEqual(agent.answer_for(op, NAME, rules, "done"), want)

    def test_an_operation_without_labels_is_answered(self):
        op = operation("waiting")
        del op["metadata"]["labels"]
        self.assertEqual(agent.answer_for(op, NAME, {}, "done"), "done")


class StatusPatch(unittest.TestCase):
    def test_the_answer_names_its_version_and_clears_the_waiting_reason(self):
        cases = [
            ("done", "", None),
            ("done", "ignored for done", None),
            ("error", "disk full", "disk full"),
            ("error", "", None),
        ]
        for phase, reason, want in cases:
            with self.subTest(phase=phase, reason=reason):
                patch = agent.status_patch(operation("waiting"), phase, reason)
                self.assertEqual(patch, {
                    "metadata": {"resourceVersion": "7"},
                    "status": {"phase": phase, "reason": want,
                               "values": {"procedure": "qelevent::init_node"}},
                })


class ParseRules(unittest.TestCase):
    def test_rules(self):
        self.assertEqual(agent.parse_rules(["a::b=error", "c=done"]),
                         {"a::b": "error", "c": "done"})
        for bad in ["a::b", "=done", "a::b="]:
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    agent.parse_rules([bad])


if __name__ == "__main__":
    unittest.main()
