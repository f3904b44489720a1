"""Instruments beyond the first, each in a worker process of its own.

The library serves one instrument per process.  A second instrument of a
script is opened by a worker: a fresh Python interpreter (started, not
forked, so none of this process's library state, threads or locks is copied
into it) that loads the same library and package, opens the instrument
in-process there and runs what this process asks of it.  Here the
instrument is a :class:`WorkerSpectrometer`, a :class:`Spectrometer` whose
methods and properties are forwarded one call at a time over a Unix socket
pair: the call's name and arguments one way, the result (numpy arrays as
their bytes) or the exception the other.  Exceptions are raised here with
their own class, message and attributes.

A worker ends with its object (``close()``, ``with``, garbage collection,
:func:`prismora.close_all`, interpreter exit).  It also ends by itself when
this process is gone: its socket reads end of file while it waits for a
call, and a thread of its own sees its parent change during a long one.

With simulation on, a worker starts its own simulator with the instruments
simulated here (in the same order, with the same serials, samples,
properties and faults, at the same time scale), and every later change of a
:class:`prismora.SimulatedInstrument` reaches the worker's copy too.
"""

from __future__ import annotations

import dataclasses
import functools
import gc
import importlib
import inspect
import logging
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import traceback
import weakref
from multiprocessing.connection import Connection
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import _interrupts, _library, _log_sink, simulation, spectrometer
from .errors import (ClosedError, DeviceAlreadyOpenError, InvalidArgumentError,
                     NoInstrumentError, PrismoraError, WorkerExitedError, check)
from .spectrometer import OCEAN_ACCESS_CODE, DeviceInfo, Spectrometer

# Real seconds a worker has to close its instrument and end before it is
# killed (the library's own time-outs bound the close well below this).
_CLOSE_TIMEOUT = 30.0
# How often a worker looks whether its parent is still there, and how long
# after an interrupt it waits for a running call to give up.
_PARENT_POLL = 0.2
_ORPHAN_GRACE = 2.0

# Spectrometer members that belong to the object here, not to the worker.
_LOCAL = frozenset({"close", "closed", "reader", "first", "open", "wait_for_latest"})
# What reads the collection's store: in-process these never wait for the
# device lock, so a worker answers them on a socket and thread of their own,
# beside a call that runs.
_SIDE = frozenset({"latest", "_wait_slice"})

_BOOT = ("import sys; sys.path.insert(0, sys.argv[3]); "
         "from prismora._worker import serve; serve(int(sys.argv[1]), int(sys.argv[2]))")


def _forwarded() -> Dict[str, Any]:
    """The Spectrometer members a worker runs: every public method and
    property (also ones added later to the class) and the notebook's
    display hooks."""
    members = {}
    for name in dir(Spectrometer):
        display_hook = (name.startswith("_repr_") and name.endswith("_")
                        and not name.startswith("__"))
        if name in _LOCAL or (name.startswith("_") and not display_hook):
            continue
        member = inspect.getattr_static(Spectrometer, name)
        if isinstance(member, property) or inspect.isfunction(member):
            members[name] = member
    return members


_FORWARDED = _forwarded()


# ------------------------------------------------------------------ exceptions

def _pack(error: BaseException) -> Tuple[Any, ...]:
    """An exception as plain data: its class by name, args and attributes."""
    cls = type(error)
    state = {}
    for key, value in getattr(error, "__dict__", {}).items():
        try:
            pickle.dumps(value)
        except Exception:  # an attribute that cannot travel is left out
            continue
        state[key] = value
    if isinstance(error, OSError):
        state.update(errno=error.errno, strerror=error.strerror)
    try:
        args = error.args
        pickle.dumps(args)
    except Exception:
        args = (str(error),)
    return cls.__module__, cls.__qualname__, args, state


def _unpack(packed: Tuple[Any, ...], label: str) -> BaseException:
    module, qualname, args, state = packed
    cls: Any = None
    try:
        cls = importlib.import_module(module)
        for part in qualname.split("."):
            cls = getattr(cls, part)
    except (ImportError, AttributeError):
        cls = None
    if not (isinstance(cls, type) and issubclass(cls, BaseException)):
        error: BaseException = RuntimeError(f"{module}.{qualname}: {args[0] if args else ''}")
    else:
        error = cls.__new__(cls)
        error.args = tuple(args)
        for key, value in state.items():
            try:
                setattr(error, key, value)
            except AttributeError:
                error.__dict__[key] = value
    if hasattr(error, "add_note") and not isinstance(error, KeyboardInterrupt):
        error.add_note(f"(raised in the worker process of {label})")
    return error


# ---------------------------------------------------------- this process's side

class _CallbackRef:
    """Stands for a callable argument: the worker calls back through the socket."""

    def __init__(self, token: int) -> None:
        self.token = token


class _Link:
    """This process's end of one worker: the socket, the process, one call at a time."""

    def __init__(self, process: "subprocess.Popen[bytes]", conn: Connection) -> None:
        self.process = process
        self.conn = conn
        self.lock = threading.RLock()
        self.next_id = 0
        self.replies: Dict[int, Tuple[Any, ...]] = {}
        self.abandoned: set = set()
        self.callbacks: Dict[int, Callable[..., Any]] = {}
        self.label = f"pid {process.pid}"
        self.serial = ""
        self.info: Optional[DeviceInfo] = None
        self.sim_keys: set = set()
        self.closed = False
        self.side: Optional[_Link] = None  # the store reads' socket
        self.main: Optional[_Link] = None  # on that socket's link: the calls' one
        self.closing = False

    # One request and its reply.  Callable arguments become references that
    # the worker calls back through; the callbacks run here, in the thread
    # that waits for the reply.
    def _exchange(self, op: str, name: str, args: Tuple[Any, ...],
                  kwargs: Dict[str, Any]) -> Any:
        with self.lock:
            if self.closed:
                raise ClosedError()
            self.next_id += 1
            rid = self.next_id
            tokens = []

            def wrap(value: Any) -> Any:
                if callable(value) and not isinstance(value, type):
                    self.next_id += 1
                    self.callbacks[self.next_id] = value
                    tokens.append(self.next_id)
                    return _CallbackRef(self.next_id)
                return value

            message = (rid, op, name, tuple(wrap(a) for a in args),
                       {k: wrap(v) for k, v in kwargs.items()}, _log_sink.wanted())
            try:
                try:
                    self.conn.send(message)
                except (pickle.PicklingError, TypeError, AttributeError) as error:
                    raise TypeError(f"{name}: its arguments cannot be sent to the worker "
                                    f"process: {error}") from None
                except OSError:
                    raise self._lost() from None
                try:
                    return self._await(rid)
                except BaseException:
                    if self.replies.pop(rid, None) is None:
                        self.abandoned.add(rid)
                    raise
            finally:
                for token in tokens:
                    self.callbacks.pop(token, None)

    def _await(self, rid: int) -> Any:
        while rid not in self.replies:
            try:
                message = self.conn.recv()
            except (EOFError, OSError):
                raise self._lost() from None
            if message[1] == "callback":
                self._call_back(message[2], message[3])
            elif message[1] == "log":
                for line in message[2]:
                    _log_sink.deliver(f"[worker {self.process.pid}] {line}")
            elif message[0] in self.abandoned:
                self.abandoned.discard(message[0])
            else:
                self.replies[message[0]] = message
        _, kind, payload = self.replies.pop(rid)
        if kind == "ok":
            return payload
        raise _unpack(payload, self.label)

    def _call_back(self, token: int, args: Tuple[Any, ...]) -> None:
        function = self.callbacks.get(token)
        if function is None:
            return
        try:
            function(*args)
        except Exception:
            # As a callback of the library in this process: reported, not raised.
            sys.stderr.write(f"Exception ignored in a callback of the worker ({self.label}):\n")
            traceback.print_exc()

    def _lost(self) -> PrismoraError:
        self.closed = True
        _links.discard(self)
        if self.main is not None and (self.main.closing or self.main.closed):
            return ClosedError()  # a store read that the instrument's close() ended
        try:
            code = self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        return WorkerExitedError(
            f"the worker process of {self.label} ended (exit status {code}) during the call")

    def request(self, op: str, name: str = "", args: Tuple[Any, ...] = (),
                kwargs: Optional[Dict[str, Any]] = None, forward: bool = True) -> Any:
        """The worker's answer to one request.  An interrupt (Ctrl-C) on the
        main thread is passed on to the worker (``forward``), which stops
        where the in-process object would; KeyboardInterrupt is raised here
        once the call has returned, as :mod:`prismora._interrupts` does
        in-process."""
        kwargs = kwargs or {}
        if (threading.current_thread() is not threading.main_thread()
                or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
            return self._exchange(op, name, args, kwargs)
        noted = []
        pid = self.process.pid

        def handler(signum: int, frame: Any) -> None:
            noted.append(signum)
            if not forward:
                return
            try:
                os.kill(pid, signal.SIGINT)
            except OSError:
                pass

        signal.signal(signal.SIGINT, handler)
        try:
            return self._exchange(op, name, args, kwargs)
        finally:
            signal.signal(signal.SIGINT, signal.default_int_handler)
            if noted:
                raise KeyboardInterrupt

    def boot(self, options: Dict[str, Any], setup: Tuple[Any, ...]) -> Dict[str, Any]:
        with self.lock:
            try:
                self.conn.send((options, setup))
            except OSError:
                raise self._lost() from None
            return self._await(0)

    def close(self, wait: Optional[float] = None) -> None:
        """Closes the instrument and ends the worker (killed when it does not
        end in time).  ``wait``: seconds to wait for a call of another thread."""
        self.closing = True
        if not self.lock.acquire(timeout=-1 if wait is None else wait):
            self._end(kill=True)
            return
        try:
            if self.closed:
                return
            try:
                self.next_id += 1
                self.conn.send((self.next_id, "close", "", (), {}, _log_sink.wanted()))
                if self.conn.poll(_CLOSE_TIMEOUT):
                    self._await(self.next_id)
            except (EOFError, OSError, WorkerExitedError):
                pass  # ended already
            finally:
                self.closed = True
                self._end(kill=False)
        finally:
            self.lock.release()

    def _end(self, kill: bool) -> None:
        self.closed = True
        _links.discard(self)
        if self.side is not None:
            self.side.closed = True
            self.side.conn.close()
        try:
            self.process.wait(timeout=0 if kill else _CLOSE_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.conn.close()


_links: "set[_Link]" = set()
_links_lock = threading.Lock()


def _shutdown(link: _Link) -> None:
    """Finalizer of a WorkerSpectrometer that was not closed (also at exit)."""
    try:
        link.close(wait=5.0)
    except Exception:
        link._end(kill=True)


class WorkerSpectrometer(Spectrometer):
    """A :class:`Spectrometer` whose instrument a worker process holds.

    Every method and property of :class:`Spectrometer` works as on an
    instrument opened in this process; see docs/python.md ("Several
    instruments") for what differs.
    """

    def __init__(self, link: _Link, identity: Dict[str, Any], *, _key: object = None) -> None:
        if _key is not _WORKER_KEY:
            raise TypeError("use Spectrometer.first(serial=..., worker=True) or prismora.open_all()")
        for name, value in identity.items():
            object.__setattr__(self, name, value)
        self._link: Optional[_Link] = link
        self._worker_pid = link.process.pid
        self._finalizer = weakref.finalize(self, _shutdown, link)
        self._sealed = True

    @property
    def worker_pid(self) -> int:
        """The process id of the worker that holds the instrument."""
        return self._worker_pid

    def _request(self, op: str, name: str, args: Tuple[Any, ...] = (),
                 kwargs: Optional[Dict[str, Any]] = None) -> Any:
        link = self._link
        if link is None:
            raise ClosedError()
        if op == "call" and name in _SIDE and link.side is not None:
            return link.side.request(op, name, args, kwargs, forward=False)
        return link.request(op, name, args, kwargs)

    def close(self) -> None:
        """Closes the instrument and ends its worker process.  Idempotent."""
        link, self._link = self._link, None
        if link is None:
            return
        self._finalizer.detach()
        link.close()

    @property
    def closed(self) -> bool:
        return self._link is None or self._link.closed

    def _wait_slice(self, after: int) -> Any:
        return self._request("call", "_wait_slice", (after,))

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"open in worker pid {self._worker_pid}"
        return f"<Spectrometer {self.model!r} serial {self.serial!r} ({state})>"


def _forwarding_method(name: str, original: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(original)
    def method(self: WorkerSpectrometer, *args: Any, **kwargs: Any) -> Any:
        return self._request("call", name, args, kwargs)
    return method


def _forwarding_property(name: str, original: property) -> property:
    def get(self: WorkerSpectrometer) -> Any:
        return self._request("get", name)

    def put(self: WorkerSpectrometer, value: Any) -> None:
        self._request("set", name, (value,))

    return property(get, put if original.fset is not None else None, doc=original.__doc__)


for _name, _member in _FORWARDED.items():
    setattr(WorkerSpectrometer, _name, _forwarding_property(_name, _member)
            if isinstance(_member, property) else _forwarding_method(_name, _member))

_WORKER_KEY = object()


def _live() -> List[_Link]:
    with _links_lock:
        return [link for link in _links if not link.closed]


def held_devices() -> List[DeviceInfo]:
    """The instruments that workers of this process hold."""
    return [link.info for link in _live() if link.info is not None]


def with_held(devices: List[DeviceInfo]) -> List[DeviceInfo]:
    """``devices`` with the instruments workers hold marked open (and added
    when the list did not have them)."""
    held = {(d.usb_id, d.serial): d for d in held_devices()}
    listed = [dataclasses.replace(d, is_open=True) if (d.usb_id, d.serial) in held else d
              for d in devices]
    known = {(d.usb_id, d.serial) for d in devices}
    return listed + [d for key, d in held.items() if key not in known]


def close_all() -> int:
    """Closes every worker's instrument; returns how many."""
    links = _live()
    for link in links:
        link.close()
    return len(links)


def _mirror(instrument: simulation.SimulatedInstrument, method: str,
            args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> None:
    for link in _live():
        if instrument._key in link.sim_keys and link.side is not None:
            # Beside a call that runs: a read may be waiting for this trigger.
            try:
                link.side.request("sim", method, (instrument._key,) + tuple(args), kwargs,
                                  forward=False)
            except (WorkerExitedError, ClosedError):
                pass  # its object reports that


simulation._mirror = _mirror
spectrometer._workers = sys.modules[__name__]


def _simulation_setup() -> Tuple[Any, ...]:
    instruments = [(sim._key, sim.vendor_id, sim.product_id, sim.serial, sim.sample,
                    list(sim._history)) for sim in simulation._attached if sim.id > 0]
    return (simulation._enabled or bool(instruments), simulation._time_scale, instruments)


def _package_root() -> str:
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def open_worker(serial: Optional[str], access_code: int, initialize: bool) -> WorkerSpectrometer:
    """Starts a worker and opens the instrument with ``serial`` there (without
    one: the first that this process does not hold yet)."""
    if not sys.executable:
        raise RuntimeError("no Python interpreter to start a worker process with "
                           "(sys.executable is empty)")
    here = [(spec.usb_id, spec.serial) for spec in spectrometer._open_instruments()]
    exclude = here + [(d.usb_id, d.serial) for d in held_devices()]
    setup = _simulation_setup()
    library = _library.library_path()
    env = dict(os.environ)
    env["PRISMORA_LIBRARY"] = os.path.abspath(library) if os.sep in library else library
    parent_end, child_end = socket.socketpair()
    side_parent, side_child = socket.socketpair()
    try:
        # A session of its own: the terminal's Ctrl-C reaches this process
        # only, which passes it on during a call (see _Link.request).
        process = subprocess.Popen(
            [sys.executable, "-c", _BOOT, str(child_end.fileno()), str(side_child.fileno()),
             _package_root()],
            pass_fds=(child_end.fileno(), side_child.fileno()), stdin=subprocess.DEVNULL,
            env=env, start_new_session=True)
    except BaseException:
        parent_end.close()
        side_parent.close()
        raise
    finally:
        child_end.close()
        side_child.close()
    link = _Link(process, Connection(parent_end.detach()))
    link.side = _Link(process, Connection(side_parent.detach()))
    link.side.main = link
    try:
        identity = link.boot({"serial": serial, "access_code": access_code,
                              "initialize": initialize, "exclude": exclude,
                              "log": _log_sink.wanted()}, setup)
    except BaseException:
        link._end(kill=True)
        raise
    spec = WorkerSpectrometer(link, identity, _key=_WORKER_KEY)
    link.label = f"{spec.model_name} serial {spec.serial!r}, pid {process.pid}"
    link.serial = spec.serial
    link.info = DeviceInfo(spec.vendor_id, spec.product_id, spec.model, spec.serial,
                           spec.firmware, display_name=spec.display_name, is_open=True)
    link.sim_keys = {entry[0] for entry in setup[2]}
    with _links_lock:
        _links.add(link)
    return spec


def route(serial: Optional[str], worker: Optional[bool], access_code: int,
          initialize: bool) -> Tuple[Optional[WorkerSpectrometer], Optional[str]]:
    """Where :meth:`Spectrometer.first` opens an instrument: (the instrument
    opened in a worker, or None to open it in this process; the serial to
    open it by)."""
    if worker is not None and not isinstance(worker, bool):
        raise InvalidArgumentError(f"worker must be True, False or None, not {worker!r}",
                                   status=-6, function="worker")
    for link in _live():
        if serial is not None and link.serial == serial:
            raise DeviceAlreadyOpenError(
                f"Spec_GetDevices: device already open (SPEC_ERR_DEVICE_ALREADY_OPEN, -2): the "
                f"instrument with serial {serial!r} is open in the worker process of "
                f"{link.label}: close() it first, or call prismora.close_all()",
                function="Spec_GetDevices")
    here = spectrometer._open_instruments()
    if here and worker is None and serial is not None:
        gc.collect()  # one no longer referenced does not count
        here = spectrometer._open_instruments()
    if worker or (worker is None and serial is not None and here
                  and all(spec.serial != serial for spec in here)):
        return open_worker(serial, access_code, initialize), serial
    if serial is None and not here and _live():
        # The first instrument that no worker holds.
        free = [d for d in spectrometer.list_devices(access_code=access_code) if not d.is_open]
        if not free:
            raise NoInstrumentError("Spec_GetDevices: no instrument found that a worker "
                                    "process of this one does not hold already",
                                    function="Spec_GetDevices")
        serial = free[0].serial or None
    return None, serial


def open_all(*, access_code: int = OCEAN_ACCESS_CODE, initialize: bool = True
             ) -> List[Spectrometer]:
    """Opens every attached instrument this process does not hold yet: the
    first in this process when none is open here, each other one in a worker
    process of its own.  Raises NoInstrumentError when there is none."""
    opened: List[Spectrometer] = []
    try:
        if not spectrometer._open_instruments():
            for info in spectrometer.list_devices(access_code=access_code):
                if info.is_open:
                    continue
                opened.append(Spectrometer.first(serial=info.serial or None,
                                                 access_code=access_code,
                                                 initialize=initialize,
                                                 worker=True if opened else None))
        else:
            while True:
                try:
                    opened.append(open_worker(None, access_code, initialize))
                except NoInstrumentError:
                    break
    except BaseException:
        for spec in opened:
            try:
                spec.close()
            except Exception:
                pass
        raise
    if not opened:
        raise NoInstrumentError("open_all: no instrument found that this process does not "
                                "hold already", function="Spec_GetDevices")
    return opened


# ---------------------------------------------------------------- the worker

_busy = False


def _on_interrupt(signum: int, frame: Any) -> None:
    # During a call as Python's own handler (a method that defers interrupts
    # puts prismora._interrupts' handler in place meanwhile); between calls
    # an interrupt has nothing to stop.
    if _busy:
        raise KeyboardInterrupt


_on_interrupt.raises_keyboard_interrupt = True  # type: ignore[attr-defined]


def _watch_parent(parent: int, done: threading.Event) -> None:
    while not done.wait(_PARENT_POLL):
        if os.getppid() != parent:
            # The caller is gone during a call: interrupt it, then give up.
            os.kill(os.getpid(), signal.SIGINT)
            if not done.wait(_ORPHAN_GRACE):
                os._exit(1)
            return


def _replay(setup: Tuple[Any, ...]) -> Dict[int, simulation.SimulatedInstrument]:
    enabled, time_scale, instruments = setup
    copies: Dict[int, simulation.SimulatedInstrument] = {}
    if not enabled:
        return copies
    check(_library.load().SpecSim_Enable(1), "SpecSim_Enable")
    simulation._enabled = True
    if time_scale is not None:
        simulation.set_time_scale(time_scale)
    for key, vendor, product, serial, sample, history in instruments:
        copy = simulation.SimulatedInstrument(vendor, product, serial=serial, sample=sample)
        for method, args, kwargs in history:
            getattr(copy, method)(*args, **kwargs)
        copies[key] = copy
    return copies


def _open_here(options: Dict[str, Any]) -> Spectrometer:
    serial = options["serial"]
    if serial is None:
        exclude = {tuple(entry) for entry in options["exclude"]}
        free = [d for d in spectrometer.list_devices(access_code=options["access_code"])
                if (d.usb_id, d.serial) not in exclude]
        if not free:
            raise NoInstrumentError("Spec_GetDevices: no instrument found that this process "
                                    "does not hold already", function="Spec_GetDevices")
        serial = free[0].serial or None
    return Spectrometer.first(serial=serial, access_code=options["access_code"],
                              initialize=options["initialize"], worker=False)


def _perform(spec: Spectrometer, copies: Dict[int, simulation.SimulatedInstrument],
             op: str, name: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    if op == "sim":  # (from the second thread)
        copy = copies.get(args[0])
        if copy is None or name.startswith("_"):
            return None
        return getattr(copy, name)(*args[1:], **kwargs)
    if name not in _FORWARDED or name in _SIDE:
        raise AttributeError(f"Spectrometer has no member {name!r} a worker runs")
    if op == "get":
        return getattr(spec, name)
    if op == "set":
        setattr(spec, name, args[0])
        return None
    return getattr(spec, name)(*args, **kwargs)


def _perform_busy(*args: Any) -> Any:
    global _busy
    _busy = True
    try:
        return _perform(*args)
    finally:
        _busy = False


class _LogLines(logging.Handler):
    """The worker's library lines, kept for the caller while it wants them
    (sent before the next reply; the oldest dropped beyond a limit)."""

    LIMIT = 20000

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.lines: List[str] = []
        self.dropped = 0

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(record.getMessage())
        if len(self.lines) > self.LIMIT:
            del self.lines[: len(self.lines) - self.LIMIT]
            self.dropped += 1

    def want(self, wanted: bool) -> None:
        _log_sink.logger.setLevel(logging.DEBUG if wanted else logging.INFO)

    def send(self, conn: Connection, rid: int) -> None:
        if not self.lines:
            return
        lines, self.lines = self.lines, []
        if self.dropped:
            lines.insert(0, f"(lines dropped: the caller read none for {self.LIMIT} lines)")
            self.dropped = 0
        conn.send((rid, "log", lines))


def _serve_store_reads(conn: Connection, spec: Spectrometer,
                       copies: Dict[int, simulation.SimulatedInstrument]) -> None:
    """The worker's second thread: latest(), the slices of wait_for_latest()
    and the changes of the simulated instruments, none of which waits for
    the device lock."""
    while True:
        try:
            rid, op, name, args, kwargs, _ = conn.recv()
        except (EOFError, OSError):
            return
        try:
            if op == "sim":
                value = _perform(spec, copies, op, name, args, kwargs)
            elif name in _SIDE:
                value = getattr(spec, name)(*args, **kwargs)
            else:
                raise AttributeError(f"{name!r} is not a read of the store")
            reply: Tuple[Any, ...] = (rid, "ok", value)
        except BaseException as error:
            reply = (rid, "error", _pack(error))
        try:
            conn.send(reply)
        except OSError:
            return


def serve(fd: int, side_fd: int) -> None:
    """The worker's main loop (the process started by open_worker)."""
    global _busy
    conn = Connection(fd)
    side_socket = socket.socket(fileno=side_fd)
    side = Connection(os.dup(side_fd))
    reads: Optional[threading.Thread] = None

    def stop_reads() -> None:
        # Ends the store reads before the instrument closes: the read that
        # runs returns within one slice of a wait.
        try:
            side_socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if reads is not None:
            reads.join(_ORPHAN_GRACE)

    log_lines = _LogLines()
    _log_sink.logger.addHandler(log_lines)
    _log_sink.logger.propagate = False
    done = threading.Event()
    threading.Thread(target=_watch_parent, args=(os.getppid(), done), daemon=True,
                     name="prismora-worker-parent").start()
    signal.signal(signal.SIGINT, _on_interrupt)
    spec: Optional[Spectrometer] = None
    try:
        try:
            options, setup = conn.recv()
        except EOFError:
            return
        log_lines.want(options["log"])
        try:
            copies = _replay(setup)
            spec = _open_here(options)
        except BaseException as error:
            log_lines.send(conn, 0)
            conn.send((0, "error", _pack(error)))
            return
        reads = threading.Thread(target=_serve_store_reads, args=(side, spec, copies), daemon=True,
                                 name="prismora-worker-store")
        reads.start()
        log_lines.send(conn, 0)
        conn.send((0, "ok", {k: v for k, v in vars(spec).items() if not k.startswith("_")}))

        def calling_back(rid: int, ref: Any) -> Any:
            if not isinstance(ref, _CallbackRef):
                return ref
            token = ref.token
            return lambda *args: conn.send((rid, "callback", token, args))

        while True:
            try:
                rid, op, name, args, kwargs, wanted = conn.recv()
            except EOFError:
                return
            log_lines.want(wanted)
            if op == "close":
                try:
                    stop_reads()
                    spec.close()
                    reply = (rid, "ok", None)
                except BaseException as error:
                    reply = (rid, "error", _pack(error))
                log_lines.send(conn, rid)
                conn.send(reply)
                return
            args = tuple(calling_back(rid, a) for a in args)
            kwargs = {k: calling_back(rid, v) for k, v in kwargs.items()}
            _interrupts._state.pending = False
            try:
                reply: Tuple[Any, ...] = (rid, "ok", _perform_busy(spec, copies, op, name,
                                                                   args, kwargs))
            except BaseException as error:
                _busy = False  # also when the interrupt came before the call cleared it
                reply = (rid, "error", _pack(error))
            if getattr(_interrupts._state, "pending", False):
                _interrupts._state.pending = False
                reply = (rid, "error", _pack(KeyboardInterrupt()))
            try:
                log_lines.send(conn, rid)
                conn.send(reply)
            except OSError:
                return  # the caller is gone
            except Exception as error:  # a result that cannot be pickled
                conn.send((rid, "error", _pack(TypeError(
                    f"{name}: its result cannot be sent from the worker process: {error}"))))
    finally:
        stop_reads()
        done.set()
        if spec is not None and not spec.closed:
            try:
                spec.close()
            except Exception:
                pass
