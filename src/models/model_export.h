// model_export.h - writes a loaded model back out as editable text: an OBJ
// file with its MTL library, and for skeletal models SMD files, two build
// scripts for outside model compilers and a framegroups file.
#pragma once

struct model_t;

// The console command "modeldecompile <filename>".
void Mod_Decompile_f();

// Writes one SMD file of the model: its bones, numposes poses from firstpose
// and, with writetriangles, its triangles.
void Mod_Decompile_WriteSMD(const model_t *model, const char *filename, int firstpose, int numposes,
                            bool writetriangles);

// An output file name made from a name read out of a model: letters, digits,
// '_', '-' and '.' are kept, every other byte becomes '_'.
void Mod_Decompile_SafeFileName(const char *in, char *out, int outsize);
