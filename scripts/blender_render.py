# Renders the frames of one job with Cycles on exactly the device the owner
# chose. Started by the worker as: blender -b ... scene.blend -P this -- args.json
# Contract with the worker: progress.json (atomic, one line), FRAME_DONE and
# RENDER_DONE lines, frames/f_NNNNNN.png, exit code 3 when the device is missing.
import json
import os
import sys
import time
import traceback

import bpy

DEVICES = ("OPTIX", "CUDA", "HIP", "ONEAPI", "CPU")


def argument_path():
    return sys.argv[sys.argv.index("--") + 1]


def write_progress(path, record):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(json.dumps(record, separators=(", ", ": ")))
    os.replace(tmp, path)


def say(line):
    print(line, flush=True)


def frame_path(frames, prefix, frame):
    return os.path.join(frames, "%s%06d.png" % (prefix, frame))


def is_finished(path):
    return os.path.isfile(path) and os.path.getsize(path) > 0


def select_device(device, progress):
    """Enables exactly the devices of the chosen type; returns the name shown."""
    if device == "CPU":
        return "CPU"
    prefs = bpy.context.preferences.addons["cycles"].preferences
    try:
        prefs.compute_device_type = device
    except TypeError:
        # This Blender build has no such device type at all: no device of it.
        found = []
    else:
        prefs.refresh_devices()
        found = [d for d in prefs.devices if d.type == device]
    if not found:
        write_progress(progress, {"state": "error", "error": "no %s GPU detected" % device})
        say("NO_DEVICE")
        sys.exit(3)
    for entry in prefs.devices:
        entry.use = entry.type == device
    return found[0].name


def compositor_tree(scene):
    tree = getattr(scene, "compositing_node_group", None)
    return tree if tree is not None else getattr(scene, "node_tree", None)


def set_up_scene(scene, args, device):
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU" if device == "CPU" else "GPU"
    scene.cycles.samples = int(args["samples"])
    scene.render.resolution_x = int(args["resolution_x"])
    scene.render.resolution_y = int(args["resolution_y"])
    scene.render.resolution_percentage = 100
    scene.render.use_sequencer = False
    scene.render.use_persistent_data = True
    if device != "CPU" and hasattr(scene.cycles, "denoising_use_gpu"):
        scene.cycles.denoising_use_gpu = True
    image = scene.render.image_settings
    image.file_format = "PNG"
    image.color_depth = "8"
    image.color_mode = "RGBA"
    tree = compositor_tree(scene)
    if tree is not None:
        for node in list(tree.nodes):
            if node.bl_idname == "CompositorNodeOutputFile":
                tree.nodes.remove(node)


def main():
    with open(argument_path(), encoding="utf-8") as source:
        args = json.load(source)
    job_dir = args["job_dir"]
    frames = os.path.join(job_dir, "frames")
    os.makedirs(frames, exist_ok=True)
    progress = os.path.join(job_dir, "progress.json")

    device = args.get("device", "OPTIX")
    if device not in DEVICES:
        sys.exit(3)
    device_name = select_device(device, progress)

    scene = bpy.context.scene
    set_up_scene(scene, args, device)

    first = int(args["frame_start"])
    last = int(args["frame_end"])
    total = last - first + 1
    # Only complete frames count, so an empty leftover file is rendered again.
    done = sum(1 for f in range(first, last + 1) if is_finished(frame_path(frames, "f_", f)))
    record = {"state": "rendering", "done": done, "total": total,
              "device": device_name, "last_frame_seconds": None}
    write_progress(progress, record)

    for frame in range(first, last + 1):
        final = frame_path(frames, "f_", frame)
        if is_finished(final):
            continue
        began = time.time()
        scene.frame_set(frame)
        tmp = frame_path(frames, "_tmp_", frame)
        scene.render.filepath = tmp
        bpy.ops.render.render(write_still=True)
        os.replace(tmp, final)
        seconds = time.time() - began
        done += 1
        record["done"] = done
        record["last_frame_seconds"] = round(seconds, 2)
        write_progress(progress, record)
        say("FRAME_DONE %d %.2fs" % (frame, seconds))

    write_progress(progress, {"state": "finished", "done": done, "total": total,
                              "device": device_name})
    say("RENDER_DONE")


try:
    main()
except Exception:
    # Blender itself would end with code 0 after an uncaught exception.
    traceback.print_exc()
    sys.stdout.flush()
    sys.exit(1)
