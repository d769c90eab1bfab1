// The queue page's "Send a Blender file" form: checks the fields, hashes the
// file in the browser, creates the job, sends the file in chunks, and then
// follows the job until its scene check ends.
#pragma once

namespace upload {

// Wires the upload button; once, at start.
void wire();
// Says on the form how the job it sent stands, from the state just loaded.
void show_sent_job();

}  // namespace upload
