"""What every end-to-end test case needs: a folder of its own and the
programs it started, all ended with the case."""
import os
import shutil
import tempfile
import unittest

from . import media


class ProgramsCase(unittest.TestCase):

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory()
        self.folder = self._folder.name
        # Any user may read it: a case may run the program as another user.
        os.chmod(self.folder, 0o755)
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.kill()
        self._folder.cleanup()

    def ended_with_case(self, program):
        self.programs.append(program)
        return program

    def media_folder(self, name, seven_like=None):
        """A folder of the case with the demo media, that any user may read;
        seven_like: the picture whose copy becomes 7.jpg, so that two folders
        show different pictures for "7"."""
        folder = os.path.join(self.folder, name)
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        media.make_demo_media(folder)
        if seven_like:
            shutil.copy(os.path.join(folder, seven_like), os.path.join(folder, "7.jpg"))
        return folder
