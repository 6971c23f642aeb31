# A stand-in tray host for the window checks: a StatusNotifier watcher with a registered host
# on the session bus it is started on, as a desktop's panel has. It prints "watcher: name
# taken" once it holds the watcher's name, and each call with its sender and argument
# ("watcher: RegisterStatusNotifierItem :1.5 /org/ayatana/NotificationItem/main").
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
node = Gio.DBusNodeInfo.new_for_xml("""<node><interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
  <signal name='StatusNotifierHostRegistered'/>
</interface></node>""")
properties = {"IsStatusNotifierHostRegistered": GLib.Variant("b", True), "ProtocolVersion": GLib.Variant("i", 0),
              "RegisteredStatusNotifierItems": GLib.Variant("as", [])}
def on_call(connection, sender, path, interface, method, parameters, invocation):
    print("watcher:", method, sender, parameters.unpack()[0] if parameters.n_children() else "", flush=True)
    invocation.return_value(None)
def on_bus(connection, name):
    connection.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call,
                               lambda *args: properties[args[4]], None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda *args: print("watcher: name taken", flush=True), None)
GLib.MainLoop().run()
