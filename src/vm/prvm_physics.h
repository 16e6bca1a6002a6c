// prvm_physics.h - the server and client VMs' builtins that command an
// entity's rigid body: enable or disable it, push it, turn it.
#pragma once

struct prvm_prog_t;

void VM_physics_enable(prvm_prog_t *prog);
void VM_physics_addforce(prvm_prog_t *prog);
void VM_physics_addtorque(prvm_prog_t *prog);
