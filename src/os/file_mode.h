// Permission bits of the files and folders this process creates.
#pragma once

// From now on new files and folders are open to their owner only (umask 077),
// whatever mode their creator asks for. Affects the whole process.
void keep_new_files_private();
