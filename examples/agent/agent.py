#!/usr/bin/python3
"""An operator's agent: answers the Operations addressed to it.

The agent lists and then watches the Operations of the service.qel.vorn/v1 group that its label
selector picks (the operator label carries the UID of the operator's Instance), claims each one
that is open and unclaimed by writing its name into the label service.qel.vorn/operationagent,
and answers it through the status subresource with the phase its flags give for the procedure.

Every write names the resourceVersion it was made from, so an Operation another agent claimed, or
that changed meanwhile, is looked at again as it is now instead of being written over. Watches
ask for bookmarks and go on from the newest version seen; a version the server no longer holds
lists again.

  agent.py --selector service.qel.vorn/operator=<uid> [--namespace NS] [--name NAME]
           [--phase done] [--answer PROCEDURE=PHASE ...] [--reason TEXT]

The kubeconfig comes from the usual places ($KUBECONFIG, then ~/.kube/config; --kubeconfig names
one), or from the service account when run in a pod. SIGTERM and SIGINT end the agent after the
Operation it is answering, with exit status 0.
"""

import argparse
import logging
import signal
import sys
import threading

from kubernetes import client, config, watch
from kubernetes.client.rest import ApiException
from kubernetes.config.config_exception import ConfigException
from urllib3.exceptions import HTTPError

GROUP = "service.qel.vorn"
VERSION = "v1"
PLURAL = "operations"
LABEL_AGENT = GROUP + "/operationagent"
LABEL_NODE = GROUP + "/node-name"
LABEL_PROVISION = GROUP + "/provision"
TERMINAL = ("done", "error", "cancelled")
# The phase that leaves a procedure to someone else.
IGNORE = "ignore"

log = logging.getLogger("agent")


class Terminate(Exception):
    """Raised by the signal handler to leave a blocking read."""


class Gone(Exception):
    """The version a watch started from is no longer held by the server."""


def parse_rules(answers):
    """The phase per procedure from "PROCEDURE=PHASE" texts."""
    rules = {}
    for text in answers:
        procedure, sep, phase = text.partition("=")
        if not sep or not procedure or not phase:
            raise ValueError("--answer %r: expected PROCEDURE=PHASE" % text)
        rules[procedure] = phase
    return rules


def answer_for(op, agent_name, rules, default_phase):
    """The phase to answer `op` with, or None when the agent leaves it alone.

    Left alone: an Operation already finished, one without a procedure yet, one another agent
    claimed, and one whose procedure is to be ignored. One this agent claimed and did not finish
    (it ended in between) is answered.
    """
    status = op.get("status") or {}
    if status.get("phase") in TERMINAL:
        return None
    procedure = (op.get("spec") or {}).get("procedure")
    if not procedure:
        return None
    labels = op["metadata"].get("labels") or {}
    claimed_by = labels.get(LABEL_AGENT)
    if claimed_by and claimed_by != agent_name:
        return None
    phase = rules.get(procedure, default_phase)
    return None if phase == IGNORE else phase


def status_patch(op, phase, reason):
    """The merge patch of the status subresource that answers `op`, made from its version."""
    procedure = op["spec"]["procedure"]
    return {
        "metadata": {"resourceVersion": op["metadata"]["resourceVersion"]},
        "status": {
            "phase": phase,
            # The controller's "for agent to pick up" goes; an error may say why.
            "reason": reason if reason and phase != "done" else None,
            "values": {"procedure": procedure},
        },
    }


class Agent:
    def __init__(self, api, args):
        self.api = api
        self.selector = args.selector
        self.namespace = args.namespace
        self.name = args.name
        self.rules = parse_rules(args.answer)
        self.default_phase = args.phase
        self.reason = args.reason
        self.page_size = args.page_size
        self.watch_timeout = args.watch_timeout
        self.stopping = threading.Event()
        # While set, a signal only asks to stop: the Operation under way is finished first.
        self.busy = False
        self.watch = None
        # UIDs of the Operations answered, dropped when they are deleted.
        self.answered = set()

    # -- the signal --------------------------------------------------------------------------

    def on_signal(self, signum, _frame):
        self.stopping.set()
        if self.watch is not None:
            self.watch.stop()
        if not self.busy:
            raise Terminate()

    # -- reads -------------------------------------------------------------------------------

    def _list_page(self, cont):
        kwargs = {"label_selector": self.selector, "limit": self.page_size}
        if cont:
            kwargs["_continue"] = cont
        if self.namespace:
            return self.api.list_namespaced_custom_object(
                GROUP, VERSION, self.namespace, PLURAL, **kwargs)
        return self.api.list_cluster_custom_object(GROUP, VERSION, PLURAL, **kwargs)

    def list_all(self):
        """Looks at every Operation the selector picks, page by page; the first page's version.

        The pages of one list are one snapshot; a watch from the first page's version brings
        every change made since, whatever a later page held.
        """
        version, cont, pages = None, None, 0
        while True:
            page = self._list_page(cont)
            pages += 1
            meta = page.get("metadata") or {}
            if version is None:
                version = meta.get("resourceVersion")
            for op in page.get("items") or []:
                self.handle(op)
                if self.stopping.is_set():
                    return version
            cont = meta.get("continue")
            if not cont:
                log.debug("listed operations pages=%d resourceVersion=%s", pages, version)
                return version

    def watch_from(self, version):
        """Watches from `version` until the stream ends; the newest version seen."""
        kwargs = {
            "label_selector": self.selector,
            "resource_version": version,
            "allow_watch_bookmarks": True,
            "timeout_seconds": self.watch_timeout,
        }
        if self.namespace:
            func, args = self.api.list_namespaced_custom_object, (
                GROUP, VERSION, self.namespace, PLURAL)
        else:
            func, args = self.api.list_cluster_custom_object, (GROUP, VERSION, PLURAL)
        self.watch = watch.Watch()
        try:
            for event in self.watch.stream(func, *args, **kwargs):
                kind, obj = event["type"], event["raw_object"]
                newer = (obj.get("metadata") or {}).get("resourceVersion")
                if newer:
                    version = newer
                if kind == "BOOKMARK":
                    log.debug("bookmark resourceVersion=%s", version)
                elif kind == "DELETED":
                    self.answered.discard(obj["metadata"].get("uid"))
                elif kind in ("ADDED", "MODIFIED"):
                    self.handle(obj)
                if self.stopping.is_set():
                    break
        except ApiException as err:
            if err.status == 410:
                raise Gone() from err
            raise
        finally:
            self.watch = None
        return version

    # -- answers -----------------------------------------------------------------------------

    def handle(self, op):
        meta = op["metadata"]
        if meta.get("uid") in self.answered:
            return
        phase = answer_for(op, self.name, self.rules, self.default_phase)
        if phase is None:
            return
        self.busy = True
        try:
            self.answer(op, phase)
        finally:
            self.busy = False

    def answer(self, op, phase):
        meta = op["metadata"]
        ns, name = meta["namespace"], meta["name"]
        for _ in range(10):
            try:
                if (meta.get("labels") or {}).get(LABEL_AGENT) != self.name:
                    op = self.api.patch_namespaced_custom_object(
                        GROUP, VERSION, ns, PLURAL, name,
                        {"metadata": {"resourceVersion": meta["resourceVersion"],
                                      "labels": {LABEL_AGENT: self.name}}})
                    log.debug("claimed operation namespace=%s name=%s", ns, name)
                op = self.api.patch_namespaced_custom_object_status(
                    GROUP, VERSION, ns, PLURAL, name, status_patch(op, phase, self.reason))
                break
            except ApiException as err:
                if err.status == 404:
                    return
                if err.status != 409:
                    raise
            # Changed meanwhile: judged again as it is now.
            op = self.api.get_namespaced_custom_object(GROUP, VERSION, ns, PLURAL, name)
            meta = op["metadata"]
            phase = answer_for(op, self.name, self.rules, self.default_phase)
            if phase is None:
                return
        else:
            log.warning("operation kept changing, left for later namespace=%s name=%s", ns, name)
            return
        labels = op["metadata"].get("labels") or {}
        self.answered.add(op["metadata"].get("uid"))
        log.info("answered operation namespace=%s name=%s procedure=%s node=%s provision=%s "
                 "phase=%s", ns, name, op["spec"]["procedure"], labels.get(LABEL_NODE, ""),
                 labels.get(LABEL_PROVISION, ""), phase)

    # -- the loop ----------------------------------------------------------------------------

    def run(self):
        version = None
        while not self.stopping.is_set():
            try:
                if version is None:
                    version = self.list_all()
                    continue
                version = self.watch_from(version)
            except Gone:
                log.info("watch version %s is gone, listing again", version)
                version = None
            except (ApiException, HTTPError, OSError) as err:
                log.warning("request failed, listing again in 1s: %s", err)
                version = None
                self.stopping.wait(1)


def load_config(path):
    try:
        config.load_kube_config(config_file=path)
    except ConfigException:
        if path:
            raise
        config.load_incluster_config()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Answers the Operations addressed to an operator.")
    parser.add_argument("--selector", required=True,
                        help="label selector of the Operations to answer, "
                             "e.g. service.qel.vorn/operator=<uid of the operator Instance>")
    parser.add_argument("--namespace", default="", help="one namespace (default: all)")
    parser.add_argument("--name", default="reference-agent",
                        help="the agent's name, written into the operationagent label")
    parser.add_argument("--phase", default="done",
                        help='the answer to every procedure not named by --answer '
                             '("done", "error", "cancelled", a phase of work under way, '
                             'or "ignore" to leave it)')
    parser.add_argument("--answer", action="append", default=[], metavar="PROCEDURE=PHASE",
                        help="the answer to one procedure (qelevent::init_service=error)")
    parser.add_argument("--reason", default="", help="the reason written with an answer "
                                                     "other than done")
    parser.add_argument("--page-size", type=int, default=100, help="Operations per list page")
    parser.add_argument("--watch-timeout", type=int, default=300,
                        help="seconds a watch lasts before it is made again")
    parser.add_argument("--kubeconfig", default=None, help="kubeconfig file")
    parser.add_argument("--log-level", default="info",
                        choices=["debug", "info", "warning", "error"])
    args = parser.parse_args(argv)
    if args.page_size <= 0 or args.watch_timeout <= 0:
        parser.error("--page-size and --watch-timeout must be positive")
    try:
        parse_rules(args.answer)
    except ValueError as err:
        parser.error(str(err))

    # The client's own records (its debug level logs every answer's body) only from warnings on.
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="%(asctime)s %(levelname)s %(message)s")
    log.setLevel(args.log_level.upper())
    try:
        load_config(args.kubeconfig)
    except (ConfigException, OSError) as err:
        log.error("no configuration to reach the API server: %s", err)
        return 2
    agent = Agent(client.CustomObjectsApi(), args)
    signal.signal(signal.SIGTERM, agent.on_signal)
    signal.signal(signal.SIGINT, agent.on_signal)
    log.info("agent started name=%s selector=%s", args.name, args.selector)
    try:
        agent.run()
    except Terminate:
        pass
    log.info("agent stopped name=%s", args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
