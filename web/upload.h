// The queue page's "Send a Blender file" form: checks the fields, hashes the
// file in the browser, creates the job and sends the file in chunks.
#pragma once

namespace upload {

// Wires the upload button; once, at start.
void wire();

}  // namespace upload
