// Where the page tests find things.
'use strict';
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../../..');
module.exports = {
  ROOT,
  BUILD_DIR: path.join(ROOT, 'build/pages'),
  SCRIPTS_DIR: path.join(ROOT, 'pages/comms/scripts'),
};
