// The open-source notices of a build made without the program (the interface alone): none.
// The program's build lays the module of what it really links over this file.
export default null;
