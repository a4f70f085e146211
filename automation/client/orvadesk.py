"""OrvaDesk automation objects for scripts, over the user's session bus.

A script reads like the automation object model:

    import orvadesk
    ver = orvadesk.create("OrvaDesk.ORVAVersion")
    print(ver.GetVersion())
    cert = orvadesk.create("OrvaDesk.ORVACertificate")
    cert.FromString(b64)
    print(cert.Subject, cert.SN)

Methods are called with their arguments in order (optional ones may be left off);
properties are read and written as attributes. A member that fails raises
AutomationError with its HRESULT (the program's result code). Objects returned by members
(streams) are objects of this module too, and objects are passed to members as they are;
None stands for "no object".

Instances live until release() (or the end of a `with` block), and all of them go when
the script's bus connection closes. Needs python3-dbus.

Device events: a device enumerator takes Python functions as handlers,

    def changed(label, index, event_type):   # 1 inserted, 2 removed, 3 list rebuilt
        print(event_type, index, label)
    enum = orvadesk.create("OrvaDesk.ORVADeviceEnum")
    enum.EnumDevices(2)
    enum.AddHandler(changed)
    orvadesk.pump(10, until=lambda: done)

and calls them, in the order they were added, while the script runs the event loop
(pump). A handler may remove itself or another one while it runs. Needs python3-gi for
the event loop.
"""

import xml.etree.ElementTree as ElementTree

import dbus

BUS_NAME = "org.orva.OrvaDesk"
FACTORY_PATH = "/org/orva/OrvaDesk"
FACTORY_IFACE = "org.orva.OrvaDesk.Factory"
DISPATCH_IFACE = "org.orva.OrvaDesk.Dispatch"
ANNOTATION = "org.orva.OrvaDesk."

DISPATCH_METHOD = 1
DISPATCH_PROPERTYGET = 2
DISPATCH_PROPERTYPUT = 4

_KINDS = {"method": DISPATCH_METHOD, "propget": DISPATCH_PROPERTYGET, "propput": DISPATCH_PROPERTYPUT}

# Calls may wait for the user (a file chooser, a PIN dialog): no short time-out.
CALL_TIMEOUT = 24 * 3600.0

_default_bus = None


class AutomationError(Exception):
    """A member returned a failing HRESULT. `result` and `out` hold what it wrote anyway."""

    def __init__(self, member, hresult, result=None, out=()):
        self.member = member
        self.hresult = hresult
        self.result = result
        self.out = tuple(out)
        super().__init__("%s failed: 0x%08X" % (member, hresult))


def _main_loop():
    """The GLib main loop for signals, when python3-gi is there (None otherwise)."""
    try:
        from dbus.mainloop.glib import DBusGMainLoop
        return DBusGMainLoop(set_as_default=True)
    except ImportError:
        return None


def connect(bus=None):
    """The bus the module uses: the given one, else the session bus (opened once)."""
    global _default_bus
    if bus is not None:
        _default_bus = bus
    if _default_bus is None:
        _main_loop()
        _default_bus = dbus.SessionBus()
    return _default_bus


def pump(seconds, until=None):
    """Runs the event loop (device events reach their handlers) for up to `seconds`, or
    until `until()` holds. Returns whether `until` held (True without one)."""
    import time
    from gi.repository import GLib
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if until is not None and until():
            return True
        if not context.iteration(False):
            time.sleep(0.01)
    return until() if until is not None else True


def create(class_name, bus=None):
    """A new object of a class by ProgID ("OrvaDesk.ORVAVersion", or with ".1") or by its
    braced class identifier."""
    bus = connect(bus)
    factory = dbus.Interface(bus.get_object(BUS_NAME, FACTORY_PATH, introspect=False), FACTORY_IFACE)
    path = factory.CreateObject(class_name, timeout=CALL_TIMEOUT)
    return AutomationObject(bus, str(path))


class _Member:
    def __init__(self, name, dispid, kind, params, has_retval, outs):
        self.name = name
        self.dispid = dispid
        self.kind = kind
        self.params = params          # [(name, automation type, optional)]
        self.has_retval = has_retval
        self.outs = outs              # out parameters that are not the return value


def _parse_members(xml_text):
    """The members of the object's default interface from its introspection data."""
    members = {}
    root = ElementTree.fromstring(xml_text)
    for iface in root.findall("interface"):
        if not iface.get("name", "").startswith(ANNOTATION + "IORVA"):
            continue
        for method in iface.findall("method"):
            notes = {a.get("name")[len(ANNOTATION):]: a.get("value")
                     for a in method.findall("annotation") if a.get("name", "").startswith(ANNOTATION)}
            params, outs, has_retval = [], [], False
            for arg in method.findall("arg"):
                arg_notes = {a.get("name")[len(ANNOTATION):]: a.get("value")
                             for a in arg.findall("annotation") if a.get("name", "").startswith(ANNOTATION)}
                if arg.get("direction") == "in":
                    params.append((arg.get("name"), arg_notes.get("Type", ""), "Default" in arg_notes))
                elif arg.get("name") != "hresult":
                    if "Type" in arg_notes:
                        has_retval = True
                    else:
                        outs.append(arg.get("name"))
            member = _Member(notes["Member"], int(notes["DispId"]), _KINDS[notes["Kind"]], params, has_retval, outs)
            members.setdefault(member.name.lower(), []).append(member)
    return members


def _to_bus(value, declared=""):
    """A Python value as an automation argument (a D-Bus variant)."""
    if isinstance(value, AutomationObject):
        return dbus.ObjectPath(value.path, variant_level=1)
    if value is None:
        if declared.endswith("*"):
            return dbus.ObjectPath("/", variant_level=1)
        return dbus.Array([], signature="v", variant_level=1)   # no value
    if isinstance(value, bool):
        return dbus.Boolean(value, variant_level=1)
    if isinstance(value, int):
        if declared == "ULONG" and 0 <= value <= 0xFFFFFFFF:
            return dbus.UInt32(value, variant_level=1)
        if -(1 << 63) <= value < (1 << 63):
            return dbus.Int64(value, variant_level=1)
        return dbus.UInt64(value, variant_level=1)
    if isinstance(value, float):
        return dbus.Double(value, variant_level=1)
    if isinstance(value, (bytes, bytearray)):
        raise TypeError("binary data travels as Base64 text")
    return dbus.String(str(value), variant_level=1)


class AutomationObject:
    """One instance of an automation class on the bus."""

    def __init__(self, bus, path):
        object.__setattr__(self, "_bus", bus)
        object.__setattr__(self, "path", path)
        proxy = bus.get_object(BUS_NAME, path, introspect=False)
        object.__setattr__(self, "_dispatch", dbus.Interface(proxy, DISPATCH_IFACE))
        xml_text = proxy.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
        object.__setattr__(self, "_members", _parse_members(xml_text))

    def __repr__(self):
        return "<orvadesk object %s>" % self.path

    def _find(self, name, kinds):
        for member in self._members.get(name.lower(), []):
            if member.kind & kinds:
                return member
        return None

    def _invoke(self, member, flags, args):
        if len(args) > len(member.params):
            raise TypeError("%s takes at most %d arguments" % (member.name, len(member.params)))
        values = [_to_bus(a, member.params[i][1]) for i, a in enumerate(args)]
        hresult, result, out = self._dispatch.Invoke(dbus.Int32(member.dispid), dbus.UInt32(flags),
                                                     dbus.Array(values, signature="v"), timeout=CALL_TIMEOUT)
        result = self._from_bus(result)
        out = [self._from_bus(v) for v in out]
        if hresult != 0:
            raise AutomationError(member.name, int(hresult), result, out)
        if member.outs:
            return tuple(out) if len(out) > 1 or member.has_retval else out[0]
        return result if member.has_retval else None

    def _from_bus(self, value):
        if isinstance(value, dbus.ObjectPath):
            return None if value == "/" else AutomationObject(self._bus, str(value))
        if isinstance(value, dbus.Array) and len(value) == 0:
            return None
        if isinstance(value, dbus.Boolean):
            return bool(value)
        if isinstance(value, (dbus.String, dbus.ObjectPath)):
            return str(value)
        if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
            return int(value)
        if isinstance(value, dbus.Double):
            return float(value)
        return value

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        get = self._find(name, DISPATCH_PROPERTYGET)
        if get is not None and not get.params:
            return self._invoke(get, DISPATCH_PROPERTYGET, [])
        method = self._find(name, DISPATCH_METHOD)
        if method is None:
            raise AttributeError("%s has no member %s" % (self.path, name))
        return lambda *args: self._invoke(method, DISPATCH_METHOD, list(args))

    def __setattr__(self, name, value):
        put = self._find(name, DISPATCH_PROPERTYPUT)
        if put is None:
            raise AttributeError("%s has no property %s to set" % (self.path, name))
        self._invoke(put, DISPATCH_PROPERTYPUT, [value])

    # ---- device events: Python functions as handlers of an enumerator ----

    def _handlers(self):
        try:
            return object.__getattribute__(self, "_event_handlers")
        except AttributeError:
            object.__setattr__(self, "_event_handlers", [])
            self._bus.add_signal_receiver(self._on_device_event, signal_name="DeviceEvent",
                                          dbus_interface=DISPATCH_IFACE, path=self.path)
            return object.__getattribute__(self, "_event_handlers")

    def _on_device_event(self, event_type, key_index, label):
        # Over a copy: a handler may remove itself or another; a removed one is skipped.
        for entry in list(self._handlers()):
            if any(e is entry for e in self._handlers()):
                entry[0](str(label), int(key_index), int(event_type))

    def AddHandler(self, handler):
        """Adds a handler: a Python function called with (label, index, event type), or an
        automation object (called by the agent through DISPID 0)."""
        if isinstance(handler, AutomationObject) or handler is None:
            return self._invoke(self._find("AddHandler", DISPATCH_METHOD), DISPATCH_METHOD, [handler])
        if any(e[0] is handler for e in self._handlers()):
            return None
        # The agent keeps one object of this script per function: its registration is what
        # makes the enumerator send the events.
        token = create("OrvaDesk.ORVAVersion", self._bus)
        self._invoke(self._find("AddHandler", DISPATCH_METHOD), DISPATCH_METHOD, [token])
        self._handlers().append((handler, token))
        return None

    def RemoveHandler(self, handler):
        if isinstance(handler, AutomationObject) or handler is None:
            return self._invoke(self._find("RemoveHandler", DISPATCH_METHOD), DISPATCH_METHOD, [handler])
        handlers = self._handlers()
        for i, entry in enumerate(handlers):
            if entry[0] is handler:
                del handlers[i]
                self._invoke(self._find("RemoveHandler", DISPATCH_METHOD), DISPATCH_METHOD, [entry[1]])
                entry[1].release()
                break
        return None

    def ids_of_names(self, *names):
        """DISPIDs of a member and its parameters (-1 for unknown names)."""
        return [int(i) for i in self._dispatch.GetIDsOfNames(list(names))]

    def invoke(self, dispid, flags, *args):
        """A raw call by DISPID: (hresult, result, out) without raising."""
        values = [_to_bus(a) for a in args]
        hresult, result, out = self._dispatch.Invoke(dbus.Int32(dispid), dbus.UInt32(flags),
                                                     dbus.Array(values, signature="v"), timeout=CALL_TIMEOUT)
        return int(hresult), self._from_bus(result), [self._from_bus(v) for v in out]

    def release(self):
        """Ends the instance; the object is not usable afterwards."""
        self._dispatch.Release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False
