"""pallum: sparse numeric containers (pallum.nubrel) and online linear
learners over them (pallum.learn), with all bulk data in native arrays."""
