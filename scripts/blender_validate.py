# Examines an uploaded scene and rejects it when it depends on anything outside
# the .blend file or could run code. Started by the worker as:
# blender -b ... scene.blend -P this -- validate.json
# Writes validate.json {ok, problems, info} and prints VALIDATE_DONE ok|rejected.
import json
import os
import sys
import traceback

import bpy

MAX_PROBLEMS = 50
problems = []


def problem(text):
    if len(problems) < MAX_PROBLEMS:
        problems.append(text)


def on_disk(cache):
    return cache is not None and cache.use_disk_cache


def check_data():
    data = bpy.data
    if len(data.libraries):
        problem("linked libraries: %d (append/make local and pack instead)" % len(data.libraries))
    for image in data.images:
        if image.source in ("GENERATED", "VIEWER"):
            continue
        if image.source in ("SEQUENCE", "MOVIE"):
            problem("image '%s' is a %s (cannot be packed)" % (image.name, image.source.lower()))
        elif not image.packed_file and not len(image.packed_files):
            problem("image '%s' is not packed" % image.name)
    for sound in data.sounds:
        if not sound.packed_file:
            problem("sound '%s' is not packed" % sound.name)
    for font in data.fonts:
        if font.filepath != "<builtin>" and not font.packed_file:
            problem("font '%s' is not packed" % font.name)
    for volume in getattr(data, "volumes", ()):
        if not volume.packed_file:
            problem("volume '%s' is not packed" % volume.name)
    if len(data.movieclips):
        problem("movie clips are not supported")
    if len(data.cache_files):
        problem("external cache files (Alembic/USD) are not supported")
    for text in data.texts:
        if text.use_module:
            problem("text '%s' is a registered script (scripts are never run; remove it)" % text.name)


def check_modifier(obj, modifier):
    if modifier.type == "FLUID" and modifier.fluid_type == "DOMAIN":
        problem("fluid domain on '%s' needs a disk cache" % obj.name)
    if modifier.type == "OCEAN" and modifier.use_foam and modifier.is_cached:
        problem("ocean bake on '%s' uses a disk cache" % obj.name)
    if modifier.type == "NODES":
        own_target = getattr(modifier, "bake_target", None)
        for bake in getattr(modifier, "bakes", ()):
            if own_target == "DISK" or bake.bake_target == "DISK":
                problem("geometry-nodes bake on '%s' targets disk" % obj.name)
    if on_disk(getattr(modifier, "point_cache", None)):
        problem("disk point cache on '%s'" % obj.name)


def check_objects():
    for obj in bpy.data.objects:
        for modifier in obj.modifiers:
            check_modifier(obj, modifier)
        for system in obj.particle_systems:
            if on_disk(system.point_cache):
                problem("disk particle cache on '%s'" % obj.name)


def check_scenes():
    for scene in bpy.data.scenes:
        world = scene.rigidbody_world
        if world is not None and on_disk(world.point_cache):
            problem("disk rigid-body cache in scene '%s'" % scene.name)
        tree = getattr(scene, "compositing_node_group", None)
        if tree is None:
            tree = getattr(scene, "node_tree", None)
        if tree is not None:
            for node in tree.nodes:
                if node.bl_idname == "CompositorNodeOutputFile":
                    problem("compositor File Output node '%s' in scene '%s'" % (node.name, scene.name))
        editor = scene.sequence_editor
        if editor is not None:
            strips = getattr(editor, "strips_all", None)
            if strips is None:
                strips = editor.sequences_all
            if len(strips):
                problem("video-sequencer strips in scene '%s' are not supported" % scene.name)


# Cycles' stored choice of denoiser: 2 is OptiX, 4 OpenImageDenoise (its default).
DENOISER_OPTIX = 2
DENOISER_OIDN = 4


def denoiser_available(chosen):
    import _cycles
    if chosen == DENOISER_OIDN:
        return bool(_cycles.with_openimagedenoise)
    if chosen == DENOISER_OPTIX:
        # Without an OptiX device Cycles falls back to OpenImageDenoise.
        return bool(_cycles.get_device_types()[1]) or bool(_cycles.with_openimagedenoise)
    return False


def check_denoising():
    # The render always uses Cycles on the active scene, whatever its engine.
    scene = bpy.context.scene
    cycles = getattr(scene, "cycles", None)
    if cycles is None or not cycles.use_denoising:
        return
    if not any(layer.use and layer.cycles.use_denoising for layer in scene.view_layers):
        return
    # The enum reads "" when the stored denoiser is not in this build, so the
    # stored number is what tells which one the scene asks for.
    if not denoiser_available(cycles.get("denoiser", DENOISER_OIDN)):
        problem("denoising is on but this Blender has no denoiser: turn it off in the scene")


def scene_info():
    scene = bpy.context.scene
    info = {
        "scene": scene.name,
        "has_camera": scene.camera is not None,
        "engine": scene.render.engine,
        "scene_frame_start": scene.frame_start,
        "scene_frame_end": scene.frame_end,
        "objects": len(bpy.data.objects),
        "images": len(bpy.data.images),
    }
    if not info["has_camera"]:
        problem("active scene has no camera")
    return info


def main():
    out_path = sys.argv[sys.argv.index("--") + 1]
    check_data()
    check_objects()
    check_scenes()
    check_denoising()
    info = scene_info()
    ok = not problems
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(json.dumps({"ok": ok, "problems": problems, "info": info}))
    os.replace(tmp, out_path)
    print("VALIDATE_DONE " + ("ok" if ok else "rejected"), flush=True)


try:
    main()
except Exception:
    # No validate.json is written, so the worker rejects the scene.
    traceback.print_exc()
    sys.stdout.flush()
    sys.exit(1)
