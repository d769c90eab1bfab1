"""Run once at install: blender -b --factory-startup -P detect.py -- out.json  (lists render devices this PC has)."""
import bpy, json, sys
prefs = bpy.context.preferences.addons["cycles"].preferences
found = []
for t in ("OPTIX", "CUDA", "HIP", "ONEAPI"):
    try:
        prefs.compute_device_type = t; prefs.refresh_devices()
        if any(d.type == t for d in prefs.devices): found.append(t)
    except Exception: pass
json.dump(found + ["CPU"], open(sys.argv[sys.argv.index("--") + 1], "w"))
